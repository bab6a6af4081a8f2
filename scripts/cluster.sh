#!/usr/bin/env bash
# Two quendo instances on the test PostgreSQL and Redis (scripts/test-services.sh) behind
# nginx on a loopback port, round-robin with no affinity: every request may land on
# either instance, as behind any balancer.
#
#   scripts/cluster.sh start     # http://127.0.0.1:$QUENDO_CLUSTER_PORT (8080)
#   scripts/cluster.sh stop
#   scripts/cluster.sh nginx-conf DIR LISTEN_PORT UPSTREAM_PORT...   # writes DIR/nginx.conf
#
# The instances share the signing key (generated once into the cluster directory), the
# database and Redis. Root sign-in stays closed unless QUENDO_ROOT_PASSWORD holds the MD5
# text the console sends.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DIR=${QUENDO_CLUSTER_DIR:-/tmp/quendo-cluster}
PORT=${QUENDO_CLUSTER_PORT:-8080}
PORTS=(${QUENDO_CLUSTER_INSTANCE_PORTS:-8081 8082})
BIN=${QUENDO_BIN:-$ROOT/build/cmd/quendo/quendo}

# nginx.conf for a balancer on LISTEN_PORT in front of the upstream ports, everything it
# writes kept under DIR. Run it with: nginx -p DIR -c DIR/nginx.conf [-g 'daemon off;']
nginx_conf() {
  local dir=$1 listen=$2; shift 2
  mkdir -p "$dir/tmp"
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    cat <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log warn;
events { worker_connections 2048; }
http {
  access_log off;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  client_max_body_size 64m;
  upstream quendo {
CONF
    for p in "$@"; do echo "    server 127.0.0.1:$p;"; done
    cat <<CONF
    keepalive 32;
  }
  server {
    listen 127.0.0.1:$listen;
    location / {
      proxy_pass http://quendo;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_set_header X-Real-IP \$remote_addr;
      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
      proxy_read_timeout 90s;
    }
  }
}
CONF
  } >"$dir/nginx.conf"
}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

wait_healthy() {  # port
  for _ in $(seq 1 300); do
    if curl -fsS "http://127.0.0.1:$1/health" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "cluster: nothing answers on port $1" >&2
  return 1
}

start() {
  [ -x "$BIN" ] || { echo "cluster: $BIN is missing; run make build" >&2; exit 1; }
  bash "$ROOT/scripts/test-services.sh" start >/dev/null
  eval "$(bash "$ROOT/scripts/test-services.sh" env)"
  mkdir -p "$DIR"
  # One signing key for all instances, kept across restarts so tokens stay valid.
  if [ ! -f "$DIR/secret.toml" ]; then
    (umask 077; printf '[Middleware.Auth]\nSigningKey = "%s"\n' "$(head -c 48 /dev/urandom | base64 -w0)" \
      >"$DIR/secret.toml")
  fi
  {
    printf '[Storage.DB]\nDSN = "%s"\n' "$QUENDO_TEST_PG_DSN"
    printf '[Storage.Cache.Redis]\nAddr = "%s"\n' "$QUENDO_TEST_REDIS_ADDR"
    if [ -n "${QUENDO_ROOT_PASSWORD:-}" ]; then
      printf '[General.Root]\nPassword = "%s"\n' "$QUENDO_ROOT_PASSWORD"
    fi
  } >"$DIR/shared.toml"
  local i=0
  for p in "${PORTS[@]}"; do
    local w="$DIR/instance-$i"
    i=$((i + 1))
    if alive "$w/quendo.pid"; then continue; fi
    mkdir -p "$w/cluster"
    # The committed development files only: a developer's local files (their address,
    # their key) would be applied after everything below.
    for f in "$ROOT"/configs/dev/*.toml; do
      case $(basename "$f") in local*) ;; *) cp "$f" "$w/cluster/" ;; esac
    done
    cp "$ROOT/configs/cluster/cluster.toml" "$w/cluster/zz-10-cluster.toml"
    cp "$DIR/shared.toml" "$w/cluster/zz-20-shared.toml"
    cp "$DIR/secret.toml" "$w/cluster/zz-30-secret.toml"
    printf '[General.HTTP]\nAddr = "127.0.0.1:%s"\n' "$p" >"$w/cluster/zz-40-addr.toml"
    cp "$ROOT/configs/menu.json" "$ROOT/configs/rbac_model.conf" "$w/"
    (cd "$w" && nohup "$BIN" start -d "$w" -c cluster >"$w/quendo.log" 2>&1 & echo $! >"$w/quendo.pid")
    # One after the other: each migrates the shared tables at start.
    wait_healthy "$p"
  done
  if ! alive "$DIR/nginx/nginx.pid"; then
    nginx_conf "$DIR/nginx" "$PORT" "${PORTS[@]}"
    nginx -p "$DIR/nginx" -c "$DIR/nginx/nginx.conf"
  fi
  wait_healthy "$PORT"
  echo "cluster: http://127.0.0.1:$PORT (instances on ${PORTS[*]}; logs under $DIR)"
}

stop() {
  if alive "$DIR/nginx/nginx.pid"; then nginx -p "$DIR/nginx" -c "$DIR/nginx/nginx.conf" -s quit || true; fi
  for w in "$DIR"/instance-*; do
    [ -d "$w" ] || continue
    if alive "$w/quendo.pid"; then
      local pid; pid=$(cat "$w/quendo.pid")
      kill -TERM "$pid"
      for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
    fi
    rm -f "$w/quendo.pid"
  done
  echo "cluster: stopped"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  nginx-conf) shift; nginx_conf "$@" ;;
  *) echo "usage: $0 start|stop|nginx-conf DIR LISTEN_PORT UPSTREAM_PORT..." >&2; exit 2 ;;
esac
