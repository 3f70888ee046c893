# sysinfo: answers "computer.info" with the host name, the operating system
# and the uptime.

os_name() {
  if [ -r /etc/os-release ]; then
    name=$(sed -n -E 's/^PRETTY_NAME="?([^"]*)"?$/\1/p' /etc/os-release)
    [ -n "$name" ] && { printf '%s' "$name"; return; }
  fi
  uname -s
}

handle() {  # id op text
  case "$2" in
    computer.info)
      host=$(json_escape "$(uname -n)")
      os=$(json_escape "$(os_name)")
      kernel=$(json_escape "$(uname -sr)")
      uptime=0
      if [ -r /proc/uptime ]; then
        read -r up _ < /proc/uptime
        uptime=${up%%.*}
      fi
      reply_ok "$1" "{\"host\":\"$host\",\"os\":\"$os\",\"kernel\":\"$kernel\",\"uptime_seconds\":$uptime}"
      ;;
    *)
      reply_error "$1" "unsupported_operation" "sysinfo does not answer $(json_escape "$2")"
      ;;
  esac
}

serve
