#!/usr/bin/env bats
# The embedded root scripts as the application renders them.

setup_file() {
  export RENDERED="$BATS_FILE_TMPDIR/rendered"
  mkdir -p "$RENDERED"
  local name
  for name in $("$SCRIPT_RENDER" list); do
    "$SCRIPT_RENDER" sample "$name" >"$RENDERED/$name"
  done
}

@test "blocks are identical copies, in order, and here-documents hold their helpers whole" {
  run python3 "$BATS_TEST_DIRNAME/check_assembly.py" "$REPO_ROOT/scripts" "$RENDERED"
  echo "$output"
  [ "$status" -eq 0 ]
}

@test "every rendered script parses with bash -n" {
  local name
  for name in "$RENDERED"/*; do
    bash -n "$name" || { echo "bash -n: $name"; return 1; }
  done
}

@test "every rendered script is shellcheck clean" {
  # SC2317: a block defines functions that not every carrier calls.
  run shellcheck -s bash -e SC2317 "$RENDERED"/*
  echo "$output"
  [ "$status" -eq 0 ]
}

@test "a template with a stray @@ or an unknown directive fails the build" {
  local dir="$BATS_TEST_TMPDIR/src"
  cp -r "$REPO_ROOT/scripts" "$dir"
  printf 'echo @@x@@\n' >>"$dir/refresh-route.sh"
  run cmake -DSCRIPTS_DIR="$dir" -DOUT_DIR="$BATS_TEST_TMPDIR/out" -DOUT_CPP="$BATS_TEST_TMPDIR/s.cpp" \
    -DDEPLOYMENT_JSON="$REPO_ROOT/config/deployment.json" -P "$REPO_ROOT/cmake/scripts.cmake"
  [ "$status" -ne 0 ]
  [[ "$output" == *"'@@' outside a placeholder"* ]]

  cp "$REPO_ROOT/scripts/teardown.sh" "$dir/teardown.sh"
  printf '#@blok dns_restore.sh\n' >>"$dir/teardown.sh"
  run cmake -DSCRIPTS_DIR="$dir" -DOUT_DIR="$BATS_TEST_TMPDIR/out" -DOUT_CPP="$BATS_TEST_TMPDIR/s.cpp" \
    -DDEPLOYMENT_JSON="$REPO_ROOT/config/deployment.json" -P "$REPO_ROOT/cmake/scripts.cmake"
  [ "$status" -ne 0 ]
  [[ "$output" == *"unknown directive"* ]]
}

@test "bash braces and a value holding a marker come out literally" {
  run "$SCRIPT_RENDER" fill refresh-route.sh quoted '{1,3}' '@@1@@' "\$(id)" "a'b" '${x}'
  [ "$status" -eq 0 ]
  [[ "$output" == *"ENDPOINT_IP='{1,3}'"* ]]
  [[ "$output" == *"NEW_GW='@@1@@'"* ]]
  [[ "$output" == *"NEW_GW_IF='\$(id)'"* ]]
}

@test "deployment constants reach the scripts; a missing key or file fails the build" {
  local host
  host="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["api_host"])' "$REPO_ROOT/config/deployment.json")"
  grep -qx "API_HOST='$host'" "$RENDERED/bringup.sh"
  grep -qx "API_HOST='$host'" "$RENDERED/path-adapt.sh"
  ! grep -q '@deploy:' "$RENDERED"/*

  local dir="$BATS_TEST_TMPDIR/src"
  cp -r "$REPO_ROOT/scripts" "$dir"
  run cmake -DSCRIPTS_DIR="$dir" -DOUT_DIR="$BATS_TEST_TMPDIR/out" -DOUT_CPP="$BATS_TEST_TMPDIR/s.cpp" \
    -P "$REPO_ROOT/cmake/scripts.cmake"
  [ "$status" -ne 0 ]
  [[ "$output" == *DEPLOYMENT_JSON* ]]
  printf 'X=@deploy:no_such_key@\n' >>"$dir/refresh-route.sh"
  run cmake -DSCRIPTS_DIR="$dir" -DOUT_DIR="$BATS_TEST_TMPDIR/out" -DOUT_CPP="$BATS_TEST_TMPDIR/s.cpp" \
    -DDEPLOYMENT_JSON="$REPO_ROOT/config/deployment.json" -P "$REPO_ROOT/cmake/scripts.cmake"
  [ "$status" -ne 0 ]
  [[ "$output" == *no_such_key* ]]
}

@test "the spliced Python programs compile; a #@python line outside a string fails the build" {
  local py
  for py in "$REPO_ROOT"/scripts/py/*.py; do
    PYTHONPYCACHEPREFIX="$BATS_TEST_TMPDIR/pyc" python3 -I -m py_compile "$py" || { echo "does not compile: $py"; return 1; }
  done
  run pyflakes3 "$REPO_ROOT"/scripts/py/*.py
  echo "$output"
  [ "$status" -eq 0 ]
  # Each is spliced whole into the scripts that run it.
  grep -qF 'def configure(path, iface):' "$RENDERED/bringup.sh"
  grep -qF 'print("(hidden)\t(hidden)\t0\toff")' "$RENDERED/path-adapt.sh"
  ! grep -q '^#@' "$RENDERED"/*

  local dir="$BATS_TEST_TMPDIR/src"
  cp -r "$REPO_ROOT/scripts" "$dir"
  printf '#@python root_copies.py\n' >>"$dir/refresh-route.sh"
  run cmake -DSCRIPTS_DIR="$dir" -DOUT_DIR="$BATS_TEST_TMPDIR/out" -DOUT_CPP="$BATS_TEST_TMPDIR/s.cpp" \
    -DDEPLOYMENT_JSON="$REPO_ROOT/config/deployment.json" -P "$REPO_ROOT/cmake/scripts.cmake"
  [ "$status" -ne 0 ]
  [[ "$output" == *"must stand"* ]]
}
