#!/usr/bin/env bash
# Builds the engine and starts it headless, with Debian's yt-dlp and ffmpeg
# linked beside it. The engine serves the video page itself on
# http://127.0.0.1:8766/ (when another program holds that port, on another,
# which the engine prints) and its API on 127.0.0.1:8767. Ctrl+C stops it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# True when an engine of ours already answers health on 127.0.0.1:8767.
engine_answers() {
  timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/8767 &&
    printf "GET /api/video/health HTTP/1.1\r\nHost: 127.0.0.1:8767\r\nConnection: close\r\n\r\n" >&3 &&
    cat <&3' 2>/dev/null | grep -q '"version"'
}

if engine_answers; then
  echo "run.sh: 另一个 Zarnel 视频引擎已在 127.0.0.1:8767 上运行，视频页面是 http://127.0.0.1:8766/；如需改用本脚本构建的引擎，请先退出它（托盘菜单“退出视频引擎”，或 systemctl --user stop zarnel-video-engine）。" >&2
  exit 1
fi

"$root/scripts/setup.sh" run
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZARNEL_TESTS=OFF -DZARNEL_BENCH=OFF >/dev/null
cmake --build "$build"

echo
echo "Zarnel 视频引擎（无界面）："
echo "  视频页面  http://127.0.0.1:8766/   ← 在浏览器中打开（此端口被其他程序占用时，引擎会在下面一行给出页面的新地址）"
echo "  本机接口  http://127.0.0.1:8767/api/video/health"
echo "  按 Ctrl+C 停止引擎（任务会被取消，临时文件会被删除）。"
echo

# exec: Ctrl+C and a closed terminal reach the engine itself, which stops
# cleanly; a failed start prints its own line and exits 1.
exec "$build/bin/zarnel-video-engine" --server
