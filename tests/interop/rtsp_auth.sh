#!/usr/bin/env bash
# The RTSP server with a credentials file (-E): a request without
# credentials or with a wrong password gets 401; ffmpeg and GStreamer play
# with the right one (both answer the Digest challenge), the test client
# with Digest and with Basic alone. Then multicast on loopback (TTL 1, the
# group of -M): ffmpeg joins /live's group, and both receive every picture
# from an IDR picture on.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/rtsp_common.bash"
cd "$WORK"

printf 'viewer:s3cret\n' > users
chmod 600 users
GROUP=239.255.$((RANDOM % 250)).$((RANDOM % 250 + 1))
# Multicast to this host: the group is routed over the loopback interface.
ip route add "$GROUP/32" dev lo 2>/dev/null && cleanup_hooks+=("ip route del $GROUP/32 dev lo")
start_app 14 -E users -M "$GROUP" -t 1
url=rtsp://127.0.0.1:$RTSP_PORT/live

CHECK_LABEL=authentication
expect_eq "no credentials" 401 "$(rtsp_status "DESCRIBE $url RTSP/1.0"$'\n'"CSeq: 1")"
expect_eq "wrong Basic password" 401 \
  "$(rtsp_status "DESCRIBE $url RTSP/1.0"$'\n'"CSeq: 1"$'\n'"Authorization: Basic $(printf 'viewer:wrong' | base64)")"
timeout 20 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://viewer:wrong@127.0.0.1:$RTSP_PORT/live" -t 1 \
  -f null - > wrong.log 2>&1 && fail "ffmpeg played with a wrong password"
grep -q "401 Unauthorized" wrong.log || fail "ffmpeg was not told 401: $(head -3 wrong.log)"
for how in "" --basic; do
  "$VOZIREV_BIN/rtsp_client" "$url" 3 1 1 --user viewer --password s3cret $how > "client$how.txt" 2>&1
  expect_eq "test client ${how:---digest}" "complete 2 of 2" "$(tail -1 "client$how.txt")"
done
"$VOZIREV_BIN/rtsp_client" "$url" 1 1 0 --user viewer --password wrong > client-wrong.txt 2>&1 &&
  fail "the test client played with a wrong password"

ffmpeg_start ffmpeg-digest "rtsp://viewer:s3cret@127.0.0.1:$RTSP_PORT/live" -rtsp_transport tcp
gst_start gst-digest "$url" tcp user-id=viewer user-pw=s3cret
ffmpeg_start ffmpeg-multicast "rtsp://viewer:s3cret@127.0.0.1:$RTSP_PORT/live" -rtsp_transport udp_multicast
sleep 6
gst_stop_check gst-digest 120
stop_app
ffmpeg_check ffmpeg-digest
ffmpeg_check ffmpeg-multicast
checks_done "PASS"
