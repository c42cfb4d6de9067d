# bench/comun.sh: what the benchmarks share; sourced from the checkout's root.

# Build jobs on a shared host: at most 8, never more than the cores.
JOBS=$(( $(nproc) > 8 ? 8 : $(nproc) ))

# A loopback port nothing listens on, below the ephemeral range and not yet
# handed out in this run, so a benchmark never meets another process's
# endpoint on a fixed port.
TAKEN=" "
free_port() {  # free_port <variable>
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    [[ $TAKEN == *" $p "* ]] && continue
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { TAKEN+="$p "; printf -v "$1" %s "$p"; return; }
  done
}
