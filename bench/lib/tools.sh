# Sourced by the benchmarks that mount the same folder two ways: what they
# need before they start, and how they wait.

# install_missing COMMAND[:PACKAGE]...: installs with apt-get the packages of
# the commands not found (PACKAGE defaults to COMMAND).
install_missing() {
  local need=() entry
  for entry in "$@"; do
    command -v "${entry%%:*}" >/dev/null || need+=("${entry#*:}")
  done
  if ((${#need[@]})); then
    echo "installing: ${need[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, polled every 20 ms;
# false when SECONDS pass first.
wait_for() {
  local until=$((SECONDS + $1))
  shift
  while ! "$@" 2>/dev/null; do
    ((SECONDS < until)) || return 1
    sleep 0.02
  done
}
