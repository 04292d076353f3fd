# Sourced by the benchmarks: the lines that head and end their output, so that
# every table says when, on what and under which load it was measured.
machine_line() {  # the date, the processor, the cores and the load now
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'); machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'); load before: $(cut -d' ' -f1-3 /proc/loadavg)"
}
load_line() {  # the load when the benchmark ends
  echo
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
}
