# Shell helpers for driving the desktop demo on an X server: a private Xvfb,
# waiting for windows, keys, screenshots. Sourced by run.sh, screenshots.sh
# and the demo's keyboard test.

# Starts Xvfb on a free display and exports DISPLAY; stops it on exit.
demo_start_xvfb() {
  local n
  for n in $(seq 90 140); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    DEMO_XVFB_PID=$!
    export DISPLAY=":$n"
    local i
    for i in $(seq 1 100); do
      xdpyinfo >/dev/null 2>&1 && break
      sleep 0.1
    done
    if xdpyinfo >/dev/null 2>&1; then
      trap 'demo_stop_xvfb' EXIT
      return 0
    fi
    kill "$DEMO_XVFB_PID" 2>/dev/null || true
  done
  echo "no free X display for Xvfb" >&2
  return 1
}

demo_stop_xvfb() {
  if [ -n "${DEMO_XVFB_PID:-}" ]; then
    kill "$DEMO_XVFB_PID" 2>/dev/null || true
    wait "$DEMO_XVFB_PID" 2>/dev/null || true
    DEMO_XVFB_PID=""
  fi
}

# The title $1 as a regular expression matching exactly that title.
demo_title_pattern() {
  printf '^%s$' "$(printf '%s' "$1" | sed 's/[][\.*^$()+?{}|]/\\&/g')"
}

# Prints the id of the visible window whose title is exactly $1, waiting up
# to 20 seconds for it; fails when it does not show.
demo_window() {
  local i id
  for i in $(seq 1 200); do
    id=$(xdotool search --onlyvisible --name "$(demo_title_pattern "$1")" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  echo "window \"$1\" did not show" >&2
  return 1
}

# Waits until no visible window has the title $1.
demo_window_gone() {
  local i
  for i in $(seq 1 200); do
    xdotool search --onlyvisible --name "$(demo_title_pattern "$1")" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  echo "window \"$1\" did not close" >&2
  return 1
}

# Gives the window titled $1 the keyboard focus, then types the keys given.
demo_keys() {
  local id
  id=$(demo_window "$1") || return 1
  shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  sleep 0.2
  xdotool key --delay 60 "$@"
  sleep 0.3
}

# Saves the window titled $1 as the PNG file $2.
demo_shot() {
  local id
  id=$(demo_window "$1") || return 1
  sleep 0.4
  import -window "$id" "$2"
}
