# script-echo: answers "echo" with the text it was given; the script form
# of the echo sample.

handle() {  # id op text
  case "$2" in
    echo) reply_ok "$1" "{\"text\":\"$3\"}" ;;
    *) reply_error "$1" "unsupported_operation" "script-echo does not answer $(json_escape "$2")" ;;
  esac
}

serve
