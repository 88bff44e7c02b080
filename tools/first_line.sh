# Sourced by the scripts that start children: the first whole line a child prints (an
# emulator's port), waited for generously; on a time-out, what the child did say, and failure.
first_line() {  # first_line FILE [SECONDS] [NAME]
  local file=$1 seconds=${2:-60} name=${3:-the child} line
  for _ in $(seq $((seconds * 20))); do
    if [ "$(wc -l < "$file" 2>/dev/null || echo 0)" -ge 1 ]; then
      line=$(head -n 1 "$file")
      [ -n "$line" ] && { printf '%s\n' "$line"; return 0; }
    fi
    sleep 0.05
  done
  echo "$name printed no line within $seconds s; it said:" >&2
  sed 's/^/  | /' "$file" >&2 2>/dev/null
  return 1
}
