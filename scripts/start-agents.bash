# Sourced by the demo's scripts: start_agents BIN LOGDIR NAME... starts one agentwright /standalone per
# computer NAME of KESTRAVA_ROOT, each on a free loopback port, its output in LOGDIR/NAME.log, and fills the
# caller's associative arrays `pids` and `ports` as each agent listens (its own start line names the port;
# it records its address in the network's `addresses` itself). A port is only free until another program
# takes it: an agent that finds its port taken ends saying so, and is started again on another port.
# Returns 1, with the agent's output on stderr, when an agent does not listen.

# The port of a socket bound to 127.0.0.1:0, let go: free now, but anyone's again from here on.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

start_agents() {
  local bin=$1 logs=$2 name pid port attempt
  shift 2
  local -a waiting=("$@") again
  for attempt in $(seq 20); do
    for name in "${waiting[@]}"; do
      port=$(free_port)
      ports[$name]=$port
      KESTRAVA_COMPUTERNAME=$name "$bin/agentwright" /standalone "/port:$port" >"$logs/$name.log" 2>&1 &
      pids[$name]=$!
    done
    again=()
    for name in "${waiting[@]}"; do
      pid=${pids[$name]}
      for _ in $(seq 600); do
        grep -q "listening on port ${ports[$name]}" "$logs/$name.log" && continue 2
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
      # Ended, or silent for a minute.
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
      unset "pids[$name]"
      if grep -q "is in use by another program" "$logs/$name.log"; then
        again+=("$name")
      else
        echo "the agent of $name does not listen:" >&2
        cat "$logs/$name.log" >&2
        return 1
      fi
    done
    ((${#again[@]} == 0)) && return 0
    waiting=("${again[@]}")
  done
  echo "the agents of ${waiting[*]} found each port they were given taken, 20 times:" >&2
  for name in "${waiting[@]}"; do cat "$logs/$name.log" >&2; done
  return 1
}
