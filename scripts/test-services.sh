#!/usr/bin/env bash
# Starts (or stops) throw-away Redis, MariaDB and PostgreSQL servers on loopback for the
# tests, on non-default ports, with data directories under $QUENDO_SERVICES_DIR.
# Only the processes this script started are stopped.
#
#   scripts/test-services.sh start              # prints the environment the tests read
#   scripts/test-services.sh stop [redis mysql pg]   # all three, or the ones named
#   scripts/test-services.sh running            # names of the running ones, one a line
#   scripts/test-services.sh env                # the environment lines only
#
# Private instances for tests that stop and start a service (never the shared ones):
#   scripts/test-services.sh have NAME          # exit 0 when NAME's server programs are installed
#   scripts/test-services.sh serve NAME DIR PORT    # runs NAME in the foreground (exec) with its
#                                               # data under DIR, made on first use; same flags
#                                               # and credentials as the shared one
#   scripts/test-services.sh ready NAME PORT    # waits (bounded) until NAME answers on PORT
# NAME is redis, mysql or pg. serve execs the server itself, so the caller holds its PID,
# can signal it directly and can tie its life to its own (parent-death signal).
#
# Replication pairs, private too: a primary, then a replica that follows it.
#   scripts/test-services.sh serve pg-primary DIR PORT
#   scripts/test-services.sh serve pg-replica DIR PORT PRIMARY_PORT
#       a hot standby streaming from the primary, made on first use from a base backup of
#       it (pg_basebackup -R)
#   scripts/test-services.sh serve mysql-primary DIR PORT       (binary log, server id 1)
#   scripts/test-services.sh serve mysql-replica DIR PORT PRIMARY_PORT
#       a MariaDB replica of the primary by GTID (server id: its port)
#   scripts/test-services.sh ready pg-replica|mysql-replica PORT
#       waits (bounded) until the replica answers and follows its primary
# A replica stopped and served again with the same DIR catches up from where it was.
set -euo pipefail

DIR=${QUENDO_SERVICES_DIR:-/tmp/quendo-test-services}
REDIS_PORT=${QUENDO_REDIS_PORT:-16379}
MYSQL_PORT=${QUENDO_MYSQL_PORT:-13306}
PG_PORT=${QUENDO_PG_PORT:-15432}

env_lines() {
  # Quoted so that the lines can be given to eval as they are.
  echo "QUENDO_TEST_REDIS_ADDR='127.0.0.1:${REDIS_PORT}'"
  echo "QUENDO_TEST_MYSQL_DSN='root:quendo@tcp(127.0.0.1:${MYSQL_PORT})/quendo_test?charset=utf8mb4&parseTime=True&loc=Local'"
  echo "QUENDO_TEST_PG_DSN='host=127.0.0.1 port=${PG_PORT} user=postgres password=quendo dbname=quendo_test sslmode=disable'"
}

# Up to a minute: a server pair started beside many busy tests (a base backup, then the
# replica's catch-up) took longer than half of one.
wait_for() {  # name, command...
  local name=$1; shift
  for _ in $(seq 1 300); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "test-services: $name did not come up" >&2
  return 1
}

alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }

# The flags of each server, shared by the shared instances and the private ones.
# Redis's come in the array REDIS_FLAGS: one of them is empty.
redis_flags() {  # dir port
  REDIS_FLAGS=(--port "$2" --bind 127.0.0.1 --dir "$1" --save "" --appendonly no)
}

start_redis() {
  mkdir -p "$DIR/redis"
  if alive "$DIR/redis/redis.pid"; then return; fi
  redis_flags "$DIR/redis" "$REDIS_PORT"
  redis-server "${REDIS_FLAGS[@]}" \
    --daemonize yes --pidfile "$DIR/redis/redis.pid" --logfile "$DIR/redis/redis.log"
  wait_for redis redis-cli -p "$REDIS_PORT" ping
}

mysql_install() {  # dir: a new data directory under dir/data, and dir/tmp
  local d=$1
  # Each server keeps its temporary files in a folder of its own: at start a server
  # deletes every "#sql..." file it finds in its temporary folder, which in a shared /tmp
  # would be the working files of the other servers running meanwhile.
  mkdir -p "$d/tmp"
  if [ ! -d "$d/data/mysql" ]; then
    mkdir -p "$d/data"
    mariadb-install-db --no-defaults --datadir="$d/data" --user=root --auth-root-authentication-method=normal \
      --skip-test-db >"$d/install.log" 2>&1
  fi
}

mysql_flags() {  # dir port [role: primary, replica]
  echo --no-defaults --datadir="$1/data" --port="$2" --bind-address=127.0.0.1 \
    --socket="$1/mysqld.sock" --pid-file="$1/mysqld.pid" --tmpdir="$1/tmp" --user=root --skip-grant-tables=0 \
    --innodb-buffer-pool-size=64M --innodb-log-file-size=16M
  case "${3:-}" in
    primary) echo --log-bin=primary-bin --server-id=1 --binlog-format=ROW --gtid-strict-mode=1 ;;
    replica) echo --skip-log-bin --server-id="$2" --relay-log=replica-relay --gtid-strict-mode=1 ;;
    *) echo --skip-log-bin ;;
  esac
}

# Root's password and a loopback TCP account.
MYSQL_ACCOUNTS="ALTER USER 'root'@'localhost' IDENTIFIED BY 'quendo'; CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY 'quendo'; GRANT ALL ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION; FLUSH PRIVILEGES;"

start_mysql() {
  local d="$DIR/mysql"
  if alive "$d/mysqld.pid"; then return; fi
  mkdir -p "$d"
  mysql_install "$d"
  # shellcheck disable=SC2046
  (mariadbd $(mysql_flags "$d" "$MYSQL_PORT") >"$d/mysqld.log" 2>&1 &)
  # ping answers once the server is up, whether or not root has its password yet.
  wait_for mariadb mariadb-admin --no-defaults --socket="$d/mysqld.sock" ping
  # A new data directory: give root its password and a loopback TCP account.
  mariadb --no-defaults -uroot --socket="$d/mysqld.sock" -e "$MYSQL_ACCOUNTS" 2>/dev/null || true
  wait_for mariadb-tcp mariadb --no-defaults -uroot -pquendo -h127.0.0.1 -P"$MYSQL_PORT" -e "SELECT 1"
}

pg_bin() { ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1; }

pg_init() {  # dir: a new cluster under dir/data, owned by postgres
  local d=$1 bin
  bin=$(pg_bin)
  mkdir -p "$d"
  chown postgres:postgres "$d" 2>/dev/null || true
  if [ ! -f "$d/data/PG_VERSION" ]; then
    echo quendo >"$d/pw"
    chown postgres:postgres "$d/pw"
    runuser -u postgres -- "$bin/initdb" -D "$d/data" -U postgres --pwfile="$d/pw" -A md5 >"$d/initdb.log" 2>&1
  fi
}

# A primary keeps 64 MB of WAL beyond what it needs itself, so that a standby made from
# a base backup while it is busy still finds the segments written since the backup began.
pg_flags() {  # dir port
  echo -p "$2" -k "$1" -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off -c wal_keep_size=64MB
}

start_pg() {
  local d="$DIR/pg" bin
  bin=$(pg_bin)
  mkdir -p "$d"
  chown postgres:postgres "$d" 2>/dev/null || true
  if pg_alive; then return; fi
  pg_init "$d"
  runuser -u postgres -- "$bin/pg_ctl" -D "$d/data" -l "$d/pg.log" -w -o "$(pg_flags "$d" "$PG_PORT")" start >/dev/null
  PGPASSWORD=quendo wait_for postgres psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -c "SELECT 1"
  PGPASSWORD=quendo psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -tc \
    "SELECT 1 FROM pg_database WHERE datname='quendo_test'" | grep -q 1 ||
    PGPASSWORD=quendo psql -h 127.0.0.1 -p "$PG_PORT" -U postgres -qc "CREATE DATABASE quendo_test" >/dev/null
}

# A standby of the primary on primary_port, made once from a base backup of it (the
# primary's pg_hba.conf from initdb lets loopback replication in with the password).
pg_base_backup() {  # dir primary_port
  local d=$1 bin
  bin=$(pg_bin)
  mkdir -p "$d"
  chown postgres:postgres "$d" 2>/dev/null || true
  [ -f "$d/data/PG_VERSION" ] && return 0
  rm -rf "$d/data"
  PGPASSWORD=quendo runuser -u postgres -- "$bin/pg_basebackup" -h 127.0.0.1 -p "$2" -U postgres \
    -D "$d/data" -R -X stream -c fast >"$d/basebackup.log" 2>&1 || {
    cat "$d/basebackup.log" >&2
    rm -rf "$d/data"
    return 1
  }
  # The connection to the primary, with its password (pg_basebackup -R writes the rest).
  echo "primary_conninfo = 'host=127.0.0.1 port=$2 user=postgres password=quendo application_name=replica_$(basename "$d")'" \
    >>"$d/data/postgresql.auto.conf"
}

pg_alive() { [ -f "$DIR/pg/data/postmaster.pid" ] && kill -0 "$(head -n 1 "$DIR/pg/data/postmaster.pid")" 2>/dev/null; }

running() {
  if alive "$DIR/redis/redis.pid"; then echo redis; fi
  if alive "$DIR/mysql/mysqld.pid"; then echo mysql; fi
  if pg_alive; then echo pg; fi
}

stop_some() {
  [ $# -gt 0 ] || set -- redis mysql pg
  for name in "$@"; do
    case "$name" in
      redis) if alive "$DIR/redis/redis.pid"; then kill "$(cat "$DIR/redis/redis.pid")" || true; fi ;;
      mysql) if alive "$DIR/mysql/mysqld.pid"; then kill "$(cat "$DIR/mysql/mysqld.pid")" || true; fi ;;
      pg)
        if [ -f "$DIR/pg/data/postmaster.pid" ]; then
          runuser -u postgres -- "$(pg_bin)/pg_ctl" -D "$DIR/pg/data" -m fast stop >/dev/null 2>&1 || true
        fi
        ;;
      *) echo "test-services: unknown service $name" >&2; return 2 ;;
    esac
  done
}

have() {  # name
  case "$1" in
    redis) command -v redis-server && command -v redis-cli ;;
    mysql) command -v mariadbd && command -v mariadb-install-db && command -v mariadb ;;
    pg | pg-primary) [ -x "$(pg_bin)/postgres" ] && command -v psql && command -v setpriv ;;
    pg-replica) [ -x "$(pg_bin)/postgres" ] && [ -x "$(pg_bin)/pg_basebackup" ] && command -v psql && command -v setpriv ;;
    mysql-primary | mysql-replica) have mysql ;;
    *) return 2 ;;
  esac >/dev/null
}

# The replica's link to its primary, (re)made at each start: replication resumes from the
# replica's own GTID position, so a restart catches up without losing or repeating events.
mysql_replica_link() {  # primary_port
  echo "STOP SLAVE;"
  echo "CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=$1, MASTER_USER='root', MASTER_PASSWORD='quendo', MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1;"
  echo "START SLAVE;"
}

# Runs one private server in the foreground in place of this shell. Its output goes to
# DIR/server.log.
serve() {  # name dir port [primary_port]
  local name=$1 d=$2 port=$3 primary=${4:-}
  mkdir -p "$d"
  case "$name" in
    pg-replica | mysql-replica)
      [ -n "$primary" ] || { echo "test-services: serve $name needs the primary's port" >&2; exit 2; }
      ;;
  esac
  case "$name" in
    redis)
      redis_flags "$d" "$port"
      exec redis-server "${REDIS_FLAGS[@]}" >>"$d/server.log" 2>&1
      ;;
    mysql | mysql-primary | mysql-replica)
      mysql_install "$d"
      # The accounts are (re)made by the server itself at each start; an init file
      # holds one statement a line. A replica makes them without writing its own GTIDs
      # (the primary's copies of them arrive by replication).
      local role=${name#mysql}
      role=${role#-}
      {
        [ "$role" = replica ] && echo "SET sql_log_bin = 0;"
        echo "${MYSQL_ACCOUNTS//; /;$'\n'}"
        [ "$role" = replica ] && mysql_replica_link "$primary"
        true
      } >"$d/accounts.sql"
      # shellcheck disable=SC2046
      exec mariadbd $(mysql_flags "$d" "$port" "$role") --init-file="$d/accounts.sql" >>"$d/server.log" 2>&1
      ;;
    pg | pg-primary | pg-replica)
      if [ "$name" = pg-replica ]; then pg_base_backup "$d" "$primary"; else pg_init "$d"; fi
      # No fork between the caller and postgres (runuser would make one), and the
      # parent-death signal set after the change of user, which clears it.
      # shellcheck disable=SC2046
      exec setpriv --reuid=postgres --regid=postgres --init-groups --pdeathsig=KILL -- \
        "$(pg_bin)/postgres" -D "$d/data" $(pg_flags "$d" "$port") >>"$d/server.log" 2>&1
      ;;
    *) echo "test-services: unknown service $name" >&2; exit 2 ;;
  esac
}

# Whether the standby on port receives the primary's WAL.
pg_streaming() {  # port
  [ "$(PGPASSWORD=quendo psql -h 127.0.0.1 -p "$1" -U postgres -d postgres -Atc \
    "SELECT status FROM pg_stat_wal_receiver")" = streaming ]
}

# Whether the replica on port has both replication threads running.
mysql_following() {  # port
  local status
  status=$(mariadb --no-defaults -uroot -pquendo -h127.0.0.1 -P"$1" -e 'SHOW SLAVE STATUS\G') || return 1
  grep -q 'Slave_IO_Running: Yes' <<<"$status" && grep -q 'Slave_SQL_Running: Yes' <<<"$status"
}

ready() {  # name port
  case "$1" in
    redis) wait_for redis redis-cli -p "$2" ping ;;
    mysql) wait_for mariadb mariadb --no-defaults -uroot -pquendo -h127.0.0.1 -P"$2" -e "SELECT 1" ;;
    pg | pg-primary) PGPASSWORD=quendo wait_for postgres psql -h 127.0.0.1 -p "$2" -U postgres -d postgres -c "SELECT 1" ;;
    mysql-primary) ready mysql "$2" ;;
    pg-replica) wait_for pg-replica pg_streaming "$2" ;;
    mysql-replica) wait_for mariadb-replica mysql_following "$2" ;;
    *) echo "test-services: unknown service $1" >&2; return 2 ;;
  esac
}

case "${1:-start}" in
  start)
    mkdir -p "$DIR"
    chmod 755 "$DIR"
    start_redis
    start_mysql
    start_pg
    env_lines
    ;;
  stop) shift; stop_some "$@" ;;
  running) running ;;
  env) env_lines ;;
  have) have "${2:?name}" ;;
  serve) serve "${2:?name}" "${3:?dir}" "${4:?port}" "${5:-}" ;;
  ready) ready "${2:?name}" "${3:?port}" ;;
  *) echo "usage: $0 start|stop [name...]|running|env|have NAME|serve NAME DIR PORT [PRIMARY_PORT]|ready NAME PORT" >&2; exit 2 ;;
esac
