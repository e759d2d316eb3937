#!/usr/bin/env bash
# The capture program publishing (-P) to real RTSP servers on loopback that
# record what it sends: GStreamer's RTSP server in record mode over TCP
# interleaved with Basic authentication (the password in the URL), over UDP
# with Digest (the password from the credentials file, -E), ffmpeg as a
# listening server; each recording holds the device's pictures from an IDR
# picture to the end, all decoded, and its audio. A wrong password is
# reported as such and retried while the capture goes on.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/publish_common.bash"

records_line() { grep -c "Publishing to rtsp://127.0.0.1:$1/live: the server records." "$work/$2/program.out" || true; }

port=$(free_tcp_port)
gst_server "$port" "$work/basic" basic:cam:s3cret
publish_case basic 5 1 -r 0 -P "rtsp://cam:s3cret@127.0.0.1:$port/live"
expect_eq "records message" 1 "$(records_line "$port" basic)"
check_published "$work/basic" "$work/basic/delivered.qbox" 90

port=$(free_tcp_port)
printf 'cam:0ther\n' > "$work/users"
chmod 600 "$work/users"
gst_server "$port" "$work/digest" digest:cam:0ther
publish_case digest 5 1 -r 0 -U 1 -E "$work/users" -P "rtsp://cam@127.0.0.1:$port/live"
expect_eq "records message" 1 "$(records_line "$port" digest)"
check_published "$work/digest" "$work/digest/delivered.qbox" 90

port=$(free_tcp_port)
ffmpeg_server "$port" "$work/ffmpeg"
publish_case ffmpeg 5 1 -r 0 -P "rtsp://127.0.0.1:$port/live"
expect_eq "records message" 1 "$(records_line "$port" ffmpeg)"
check_published "$work/ffmpeg" "$work/ffmpeg/delivered.qbox" 90

# A wrong password: one message, the tries go on (1 s, 2 s ... apart), the
# recording is whole.
port=$(free_tcp_port)
gst_server "$port" "$work/wrong" digest:cam:right
publish_case wrong 4 1 -r 1 -p wrong -P "rtsp://cam:wrong@127.0.0.1:$port/live"
expect_eq "wrong password message" 1 "$(grep -c "Publishing to rtsp://127.0.0.1:$port/live failed: the server refused the user name or password (401). Retrying." "$work/wrong/program.out")"
expect_eq "lines about publishing" 2 "$(grep -c Publishing "$work/wrong/program.out")"
check_recording "$work/wrong/wrong.mp4" "$work/wrong/delivered.qbox"
checks_done "publishing to GStreamer (Basic over TCP, Digest over UDP), ffmpeg, and a wrong password checked"
