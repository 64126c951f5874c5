# Sourced by scripts/test and scripts/demo: a private X server (GLX, no TCP) on
# a display number the server picks itself, so runs at once never share one.
# No reset when its last client leaves: a resetting server drops the next
# program's connection.
#   start_private_xvfb DIR WxHxD   sets xvfb_pid and DISPLAY; its log is DIR/xvfb.log.
#                                  Returns 1 when the server did not come up.
# The caller ends it by xvfb_pid.
start_private_xvfb() {
  local dir=$1 screen=$2
  rm -f "$dir/xvfb.display"
  exec 3>"$dir/xvfb.display"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset +extension GLX >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  for _ in $(seq 100); do
    [ -s "$dir/xvfb.display" ] && break
    sleep 0.1
  done
  [ -s "$dir/xvfb.display" ] || return 1
  export DISPLAY=:$(head -n1 "$dir/xvfb.display")
}
