# Line protocol helpers of the script sample (pasted in front of its script
# when it is packed). One request line in, one reply line out.

# The command's id: the last "id" member that holds 32 hex digits. The plugin
# payload, whose own "id" names the plugin, comes before it in the line.
command_id() {
  printf '%s\n' "$1" | sed -n -E 's/.*"id":"([0-9A-Fa-f]{32})".*/\1/p'
}

# The command's operation: the last "op" member (the payload's comes first).
command_op() {
  printf '%s\n' "$1" | sed -n -E 's/.*"op":"(([^"\\]|\\.)*)".*/\1/p'
}

# The command's text, still in its JSON escaped form (empty when absent).
command_text() {
  printf '%s\n' "$1" | sed -n -E 's/.*"text":"(([^"\\]|\\.)*)".*/\1/p'
}

# A text as the inside of a JSON string.
json_escape() {
  printf '%s' "$1" | tr -d '\000-\037' | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g'
}

reply_ok() {  # id data
  printf '{"id":"%s","ok":true,"data":%s}\n' "$1" "$2"
}

reply_error() {  # id code message
  printf '{"id":"%s","ok":false,"code":"%s","error":"%s"}\n' "$1" "$2" "$3"
}

# Calls handle ID OP TEXT for every request line until the input ends.
serve() {
  while IFS= read -r line || [ -n "$line" ]; do
    id=$(command_id "$line")
    handle "$id" "$(command_op "$line")" "$(command_text "$line")"
  done
}
