#!/usr/bin/env bash
# Starts and stops a throw-away standalone ZooKeeper server on 127.0.0.1 for
# the peer tests, using Debian's `zookeeper` package and a headless JRE.
#
#   zookeeper.sh start [--port P] [--datadir D] [--owner PID [--remove-datadir]] [--timeout S]
#       Starts a server and prints one line once it serves clients:
#         CONNECT=127.0.0.1:P PORT=P PID=N DATADIR=D
#       Without --port a free port is chosen; without --datadir a new
#       directory is made with mktemp -d. Giving the port and directory of a
#       stopped server starts it again with its data (sessions included), so a
#       test can cut the connection of its clients and let them come back.
#       With --owner the server is stopped as soon as that process is gone,
#       so a test that dies never leaves a server behind; --remove-datadir
#       then removes the data directory too.
#   zookeeper.sh stop PID
#       Stops the server with that process id and waits until it is gone.
#       The data directory is kept; the caller removes it.
#
# The directory holds zoo.cfg, log4j.properties, zookeeper.log (the server's
# own log, the first place to look when a start fails) and data/.
set -euo pipefail

readonly JARS=/usr/share/java
readonly MAIN_CLASS=org.apache.zookeeper.server.ZooKeeperServerMain

die() {
  echo "zookeeper.sh: $*" >&2
  exit 1
}

# A process that has exited but whose parent has not reaped it still answers
# kill -0; it counts as gone here.
alive() {
  local state
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

is_our_server() {
  [ -r "/proc/$1/cmdline" ] && tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | grep -q "$MAIN_CLASS"
}

find_java() {
  if [ -n "${JAVA_HOME:-}" ] && [ -x "$JAVA_HOME/bin/java" ]; then
    echo "$JAVA_HOME/bin/java"
  elif command -v java >/dev/null 2>&1; then
    command -v java
  else
    die "no java found: install default-jre-headless"
  fi
}

# zookeeper.jar names most of its dependencies in its manifest's Class-Path;
# they are listed here as well so that a packaging change of the manifest does
# not break the start. The slf4j binding to log4j 1.2 gives a readable log.
server_classpath() {
  local cp="" jar
  [ -r "$JARS/zookeeper.jar" ] || die "$JARS/zookeeper.jar is missing: install zookeeper"
  for jar in zookeeper zookeeper-jute slf4j-api slf4j-log4j12 log4j-1.2 commons-cli commons-io \
    metrics-core snappy-java netty-buffer netty-codec netty-common netty-handler netty-resolver \
    netty-transport netty-transport-native-epoll netty-transport-native-unix-common jline; do
    if [ -r "$JARS/$jar.jar" ]; then
      cp="${cp:+$cp:}$JARS/$jar.jar"
    fi
  done
  echo "$cp"
}

# A free port below the kernel's ephemeral range: no outgoing connection can
# then take the port of a stopped server before it is started again.
free_port() {
  command -v python3 >/dev/null 2>&1 || die "python3 is needed to pick a free port"
  python3 - <<'EOF_PY'
import random, socket
low = 32768
try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
except (OSError, ValueError, IndexError):
    pass
candidates = [0] if low <= 11000 else [random.randrange(10000, low) for _ in range(50)] + [0]
for port in candidates:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", port))
        print(s.getsockname()[1])
        break
    except OSError:
        pass
    finally:
        s.close()
EOF_PY
}

# Sends a four-letter command and prints the answer (empty when none). The
# server answers at once or not at all, so a short limit keeps the poll fast.
four_letter() {
  timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf %s "$2" >&3 && cat <&3' _ "$1" "$2" 2>/dev/null || true
}

write_config() {
  local dir=$1 port=$2
  cat >"$dir/zoo.cfg" <<EOF
tickTime=200
initLimit=10
syncLimit=5
minSessionTimeout=400
maxSessionTimeout=300000
dataDir=$dir/data
clientPort=$port
clientPortAddress=127.0.0.1
maxClientCnxns=0
admin.enableServer=false
4lw.commands.whitelist=srvr,ruok
autopurge.purgeInterval=0
EOF
  cat >"$dir/log4j.properties" <<'EOF'
log4j.rootLogger=INFO, CONSOLE
log4j.appender.CONSOLE=org.apache.log4j.ConsoleAppender
log4j.appender.CONSOLE.layout=org.apache.log4j.PatternLayout
log4j.appender.CONSOLE.layout.ConversionPattern=%d{ISO8601} %-5p [%t:%C{1}@%L] - %m%n
EOF
}

# Launches the JVM detached from the caller's pipes and prints its pid.
launch() {
  local dir=$1 java cp
  java=$(find_java)
  cp=$(server_classpath)
  {
    echo "---- start $(date '+%F %T')"
  } >>"$dir/zookeeper.log"
  # The Netty connection factory, not the default NIO one: during a start,
  # NIO accepts connections before its database exists, and a client that
  # connects in that moment hits a NullPointerException in the server, which
  # then never answers nor closes the socket. The client waits two thirds of
  # its session time-out (200 s for a 300 s session) before it tries again,
  # which turns every restart into a gamble. Netty closes those connections.
  local factory=()
  if [ -r "$JARS/netty-transport.jar" ] && [ -r "$JARS/netty-handler.jar" ]; then
    factory=(-Dzookeeper.serverCnxnFactory=org.apache.zookeeper.server.NettyServerCnxnFactory)
  else
    echo "zookeeper.sh: netty jars missing, falling back to the NIO factory (restarts may stall clients)" >&2
  fi
  # Serial GC, a small heap and C1 only: the server holds a handful of nodes
  # and must come up fast on a two-core machine.
  nohup "$java" -Xmx256m -XX:+UseSerialGC -XX:TieredStopAtLevel=1 -Xss512k \
    -Djava.net.preferIPv4Stack=true \
    "-Dlog4j.configuration=file:$dir/log4j.properties" \
    -Dzookeeper.jmx.log4j.disable=true \
    -Dzookeeper.admin.enableServer=false \
    "${factory[@]}" \
    -cp "$cp" "$MAIN_CLASS" "$dir/zoo.cfg" \
    </dev/null >>"$dir/zookeeper.log" 2>&1 &
  echo $!
}

# Stops the server when the owner process goes away.
watch_owner() {
  local owner=$1 pid=$2 remove=$3
  (
    trap '' HUP
    while alive "$owner" && alive "$pid"; do
      sleep 1
    done
    if alive "$pid" && is_our_server "$pid"; then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 1 50); do
        alive "$pid" || break
        sleep 0.2
      done
      if alive "$pid"; then
        kill -KILL "$pid" 2>/dev/null || true
        sleep 0.2
      fi
    fi
    if [ -n "$remove" ] && ! alive "$owner" && ! alive "$pid"; then
      rm -rf -- "$remove"
    fi
  ) </dev/null >/dev/null 2>&1 &
}

cmd_start() {
  local port="" dir="" owner="" limit=30 remove=""
  while [ $# -gt 0 ]; do
    case $1 in
      --port) port=${2:?--port needs a value}; shift 2 ;;
      --datadir) dir=${2:?--datadir needs a value}; shift 2 ;;
      --owner) owner=${2:?--owner needs a value}; shift 2 ;;
      --remove-datadir) remove=yes; shift ;;
      --timeout) limit=${2:?--timeout needs a value}; shift 2 ;;
      *) die "unknown option $1" ;;
    esac
  done
  [ -z "$port" ] || [[ $port =~ ^[0-9]+$ && $port -gt 0 && $port -lt 65536 ]] || die "bad port $port"
  [ -z "$owner" ] || [[ $owner =~ ^[0-9]+$ ]] || die "bad owner pid $owner"
  [[ $limit =~ ^[0-9]+$ ]] || die "bad timeout $limit"
  if [ -z "$dir" ]; then
    dir=$(mktemp -d "${TMPDIR:-/tmp}/darnu-zk.XXXXXX")
  fi
  mkdir -p "$dir/data"
  dir=$(cd "$dir" && pwd)

  local fixed_port=$port attempt pid deadline answer
  for attempt in 1 2 3; do
    if [ -z "$fixed_port" ]; then
      port=$(free_port)
      [ -n "$port" ] || die "no free port on 127.0.0.1"
    fi
    write_config "$dir" "$port"
    pid=$(launch "$dir")
    # Watched from the launch on: an owner killed while the server is still
    # starting (a test that ran out of time) must not leave it running.
    if [ -n "$owner" ]; then
      watch_owner "$owner" "$pid" "${remove:+$dir}"
    fi
    deadline=$((SECONDS + limit))
    while [ $SECONDS -lt $deadline ]; do
      if ! alive "$pid"; then
        break
      fi
      if [ -n "$owner" ] && ! alive "$owner"; then
        # Nobody waits for this server any more; its watcher stops it.
        die "the owner $owner ended while the server was starting"
      fi
      answer=$(four_letter "$port" srvr)
      if grep -q 'Mode: standalone' <<<"$answer"; then
        echo "---- serving on 127.0.0.1:$port as pid $pid $(date '+%F %T')" >>"$dir/zookeeper.log"
        echo "CONNECT=127.0.0.1:$port PORT=$port PID=$pid DATADIR=$dir"
        return 0
      fi
      sleep 0.1
    done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      die "server did not answer srvr on 127.0.0.1:$port within ${limit}s; see $dir/zookeeper.log"
    fi
    # The server exited: most likely another process took the port between
    # choosing and binding it. A chosen port is tried again; a given one is not.
    if [ -n "$fixed_port" ]; then
      break
    fi
    echo "zookeeper.sh: attempt $attempt on port $port failed, trying another port" >&2
  done
  tail -n 20 "$dir/zookeeper.log" >&2 || true
  die "server exited during start; see $dir/zookeeper.log"
}

cmd_stop() {
  local pid=${1:-}
  [[ $pid =~ ^[0-9]+$ ]] || die "stop needs a process id"
  if ! alive "$pid"; then
    return 0
  fi
  is_our_server "$pid" || die "process $pid is not a ZooKeeper server"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    alive "$pid" || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  for _ in $(seq 1 50); do
    alive "$pid" || return 0
    sleep 0.1
  done
  die "process $pid did not stop"
}

case ${1:-} in
  start) shift; cmd_start "$@" ;;
  stop) shift; cmd_stop "$@" ;;
  *) die "usage: zookeeper.sh start [--port P] [--datadir D] [--owner PID [--remove-datadir]] [--timeout S] | stop PID" ;;
esac
