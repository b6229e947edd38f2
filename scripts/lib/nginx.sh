# Sourced by the scripts that need a download host: nginx serving one directory on a free
# loopback port, configured, logged and run entirely inside a directory of the caller's.
#
#   start_nginx WORK_DIR DOC_ROOT     sets NGINX_PID and NGINX_PORT; returns 1 when it cannot start
#   stop_nginx
#
# Optional settings, read by start_nginx:
#   NGINX_WORKERS        worker processes (default 1)
#   NGINX_CONNECTIONS    worker_connections (default 256)
#   NGINX_HTTP_EXTRA     more directives for the http block (default: no access log)
#   NGINX_LISTEN_EXTRA   parameters of the listen directive (for example "backlog=1024")
#   NGINX_STREAM_UPSTREAMS
#                        "HOST:PORT ..." : instead of serving DOC_ROOT over HTTP, the port is a
#                        TCP load balancer (the stream module) in front of these servers
#   NGINX_STREAM_PROXY_PROTOCOL
#                        "on": the balancer begins each connection to a server with a PROXY
#                        protocol header naming the client (version-server --proxy-from)

NGINX_PID=""
NGINX_PORT=""

# Round robin over the upstreams; a server that refuses or drops a new connection is passed over
# for the next one and left alone for a while.
_nginx_stream_block() {
  local port=$1 upstream
  echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
  echo "stream {"
  echo "  upstream backends {"
  for upstream in $NGINX_STREAM_UPSTREAMS; do
    echo "    server $upstream max_fails=1 fail_timeout=30s;"
  done
  echo "  }"
  echo "  server {"
  echo "    listen 127.0.0.1:$port ${NGINX_LISTEN_EXTRA:-};"
  echo "    proxy_pass backends;"
  [ "${NGINX_STREAM_PROXY_PROTOCOL:-}" = on ] && echo "    proxy_protocol on;"
  echo "    proxy_connect_timeout 2s;"
  echo "  }"
  echo "}"
}

_nginx_try_port() {
  local work=$1 root=$2 port=$3 nginx
  nginx=$(command -v nginx || echo /usr/sbin/nginx)
  mkdir -p "$work/temp"
  cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes ${NGINX_WORKERS:-1};
pid $work/nginx.pid;
error_log $work/error.log warn;
$( [ "$(id -u)" -eq 0 ] && echo "user root;  # as nobody, nginx could not read the caller's files" )
$( [ -n "${NGINX_STREAM_UPSTREAMS:-}" ] && _nginx_stream_block "$port" )
events { worker_connections ${NGINX_CONNECTIONS:-256}; }
http {
  default_type application/octet-stream;
  sendfile on;
  client_body_temp_path $work/temp/body;
  proxy_temp_path $work/temp/proxy;
  fastcgi_temp_path $work/temp/fastcgi;
  uwsgi_temp_path $work/temp/uwsgi;
  scgi_temp_path $work/temp/scgi;
  ${NGINX_HTTP_EXTRA:-access_log off;}
  $( [ -z "${NGINX_STREAM_UPSTREAMS:-}" ] && echo "server {
    listen 127.0.0.1:$port ${NGINX_LISTEN_EXTRA:-};
    root $root;
    location / { }
  }" )
}
CONF
  "$nginx" -p "$work/" -e "$work/error.log" -c "$work/nginx.conf" > "$work/nginx.out" 2>&1 &
  NGINX_PID=$!
  local i
  for ((i = 0; i < 500; i++)); do
    if (exec 3<> "/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      NGINX_PORT=$port
      return 0
    fi
    kill -0 "$NGINX_PID" 2>/dev/null || break
    sleep 0.01
  done
  stop_nginx
  return 1
}

start_nginx() {
  local work=$1 root=$2 attempt
  # A random high port that happens to be taken fails to bind; the next try takes another.
  for ((attempt = 0; attempt < 5; attempt++)); do
    if _nginx_try_port "$work" "$root" $((20000 + RANDOM % 40000)); then
      return 0
    fi
  done
  cat "$work/error.log" "$work/nginx.out" >&2 2>/dev/null || true
  return 1
}

stop_nginx() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  NGINX_PID=""
}
