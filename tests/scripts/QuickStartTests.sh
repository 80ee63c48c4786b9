#!/usr/bin/env bash
# Runs the quick start's first command, scripts/demo (and through it
# scripts/install-packages), in a scratch copy of the scripts folder, against stand-in
# commands that log their calls: nothing is installed, configured or built, and neither the
# network, root nor the machine's real packages play any part. PATH holds the stand-ins and
# a few plain tools only, so a call the scripts make to anything else fails the case.
#
#   QuickStartTests.sh SCRIPTS_DIR [CASE...]     (every case when none is named)
#
# Each case sets which packages dpkg reports missing, which call fails and who runs the
# scripts, then checks the logged calls in order, the exit status and the message. Exits 0
# when every case named passed, 1 when one failed, and 77 (CTest's SKIP_RETURN_CODE) when a
# case needs a user other than root and this machine can give it none.
set -euo pipefail

scripts_dir="$(cd "${1:?usage: $0 SCRIPTS_DIR [CASE...]}" && pwd)"
shift
bash_path="$(command -v bash)"
# The plain tools the scripts run, besides the commands stood in for below.
plain_tools=(bash basename dirname grep cut)

update="apt-get update -q"
install="apt-get install -y -q --no-install-recommends"
configure="cmake --preset default"
build="cmake --build --preset default --target headset-sim"
demo_failed="scripts/demo: FAILED:"

# name | runs as | missing packages | failing call | scripts/demo's arguments | exit status |
#   calls, in order (";" between them) | what the output must show (grep -E)
# "runs as": any (whoever runs the test; as a user, apt-get runs through sudo, so sudo's
# lines are left out of the calls compared), user (not root, with sudo), user-no-sudo.
# The stand-in clang is release 17, whose runtimes are libclang-rt-17-dev.
cases=(
    "OnePackageMissing|any|libsndfile1-dev||describe|0|$update; $install libsndfile1-dev; $configure; $build; headset-sim describe|installing libsndfile1-dev"
    "NothingMissing|any|||describe --json|0|$configure; $build; headset-sim describe --json|"
    "ClangRuntimeMissingToo|any|libsndfile1-dev libclang-rt-17-dev|||0|$update; $install libsndfile1-dev; $install libclang-rt-17-dev; $configure; $build; headset-sim|"
    "InstallFails|any|libsndfile1-dev|apt-get install|describe|1|$update; $install libsndfile1-dev|^$demo_failed the packages could not be installed$"
    "BuildFails|any||cmake --build|describe|1|$configure; $build|^$demo_failed the program did not build$"
    "UserWithSudo|user|libsndfile1-dev||describe|0|sudo -n $update; $update; sudo -n $install libsndfile1-dev; $install libsndfile1-dev; $configure; $build; headset-sim describe|"
    "UserWithoutSudo|user-no-sudo|libsndfile1-dev||describe|1||install-packages: FAILED: missing packages and not root \(no sudo\)"
    "UserWithoutSudoNothingMissing|user-no-sudo|||describe|0|$configure; $build; headset-sim describe|"
)

# Writes the stand-in command $2, named $1 in the log, for the scratch folder $3: it logs
# its call when $4 is "logs", fails when its call begins with the case's failing call, and
# otherwise runs the body $5, which finds the scratch folder in $scratch.
stub() {
    local name="$1" path="$2" scratch="$3" logs="$4" body="$5"
    {
        printf '#!%s\nset -euo pipefail\n' "$bash_path"
        printf 'name=%q scratch=%q logs=%q\n' "$name" "$scratch" "$logs"
        cat <<'EOF'
call="$name${*:+ $*}"
[[ "$logs" != logs ]] || printf '%s\n' "$call" >>"$scratch/calls"
failing="$(<"$scratch/failing-call")"
if [[ -n "$failing" && "$call" == "$failing"* ]]; then
    echo "$name: failing, as the case asks" >&2
    exit 1
fi
EOF
        printf '%s\n' "$body"
    } >"$path"
    chmod +x "$path"
}

# Sets up the scratch folder $1 for a case: the scripts, the stand-ins and the files they read.
set_up() {
    local scratch="$1" runs_as="$2" missing="$3" failing="$4" tool
    cp -R "$scripts_dir" "$scratch/scripts"
    mkdir -p "$scratch/bin" "$scratch/build/default/tools"
    for tool in "${plain_tools[@]}"; do
        ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
    done
    : >"$scratch/calls"
    tr ' ' '\n' <<<"$missing" >"$scratch/missing"
    printf '%s' "$failing" >"$scratch/failing-call"

    # The stand-ins' bodies expand their variables when they run, hence the single quotes.
    # shellcheck disable=SC2016
    {
        stub dpkg "$scratch/bin/dpkg" "$scratch" quiet '
[[ $# == 2 && $1 == -s ]] || { echo "dpkg: unexpected call: $*" >&2; exit 2; }
if grep -qxF -- "$2" "$scratch/missing"; then
    echo "dpkg-query: package $2 is not installed" >&2
    exit 1
fi
printf "Package: %s\nStatus: install ok installed\n" "$2"'
        stub clang "$scratch/bin/clang" "$scratch" quiet '
[[ "$*" == -dumpversion ]] || { echo "clang: unexpected call: $*" >&2; exit 2; }
echo 17.0.6'
        # Each says something on its standard output, as the real ones do.
        stub apt-get "$scratch/bin/apt-get" "$scratch" logs 'echo "apt-get: working"'
        stub cmake "$scratch/bin/cmake" "$scratch" logs 'echo "cmake: working"'
        stub headset-sim "$scratch/build/default/tools/headset-sim" "$scratch" logs \
            'echo "the program'"'"'s output"'
        if [[ "$runs_as" != user-no-sudo ]]; then
            stub sudo "$scratch/bin/sudo" "$scratch" logs '
[[ "${1:-}" == -n ]] || { echo "sudo: expected -n (no password prompt): $*" >&2; exit 2; }
shift
exec "$@"'
        fi
    }
}

# Prints the command prefix that runs the scripts as the case asks; returns 77 when this
# machine cannot. Root becomes an unmapped user in a user namespace of its own.
identity() {
    if [[ "$1" == any ]] || ((EUID != 0)); then
        return 0
    fi
    if unshare --user true 2>/dev/null; then
        echo "unshare --user"
        return 0
    fi
    return 77
}

# Runs one case from the table; returns 0 when it passed, 1 when it failed, 77 when skipped.
run_case() {
    local name runs_as missing failing demo_args want_exit want_calls want_output
    IFS='|' read -r name runs_as missing failing demo_args want_exit want_calls want_output <<<"$1"

    local prefix rc=0
    prefix="$(identity "$runs_as")" || rc=$?
    if ((rc == 77)); then
        echo "SKIPPED $name: needs a user other than root, and user namespaces are not available"
        return 77
    fi

    local scratch
    scratch="$(mktemp -d "${TMPDIR:-/tmp}/quick-start.XXXXXX")"
    # shellcheck disable=SC2064 # the folder is known now
    trap "rm -rf '$scratch'; trap - RETURN" RETURN
    set_up "$scratch" "$runs_as" "$missing" "$failing"

    local args=() prefix_words=() status=0
    read -r -a args <<<"$demo_args"
    read -r -a prefix_words <<<"$prefix"
    (cd "$scratch" && "${prefix_words[@]}" env PATH="$scratch/bin" scripts/demo "${args[@]}") \
        </dev/null >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
    cat "$scratch/stdout" "$scratch/stderr" >"$scratch/output"

    local calls expected problems=()
    calls="$(cat "$scratch/calls")"
    if [[ "$runs_as" == any ]]; then
        calls="$(grep -v '^sudo ' <<<"$calls" || true)"
    fi
    expected="${want_calls//; /$'\n'}"
    [[ "$calls" == "$expected" ]] ||
        problems+=("the calls differ; expected:" "${expected//$'\n'/$'\n  '}"
            "got:" "${calls//$'\n'/$'\n  '}")
    ((status == want_exit)) || problems+=("exit status $status, expected $want_exit")
    if [[ -n "$want_output" ]] && ! grep -qE -- "$want_output" "$scratch/output"; then
        problems+=("the output does not show: $want_output")
    fi
    # Standard output is the program's alone (`scripts/demo describe --json > x.json`).
    local want_stdout=""
    ! grep -q '^headset-sim' <<<"$calls" || want_stdout="the program's output"
    [[ "$(cat "$scratch/stdout")" == "$want_stdout" ]] ||
        problems+=("standard output holds more than the program's output:"
            "$(sed 's/^/  /' "$scratch/stdout")")
    # One line saying why on a failure, none on success.
    local failed_lines
    failed_lines="$(grep -c "^$demo_failed" "$scratch/output" || true)"
    ((failed_lines == (want_exit != 0))) ||
        problems+=("$failed_lines lines \"$demo_failed\", expected $((want_exit != 0))")

    if ((${#problems[@]} == 0)); then
        echo "PASSED $name"
        return 0
    fi
    echo "FAILED $name (scripts/demo${demo_args:+ $demo_args}, runs as $runs_as, missing: ${missing:-none})"
    printf '  %s\n' "${problems[@]}"
    echo "  output of scripts/demo:"
    sed 's/^/    /' "$scratch/output"
    return 1
}

selected=("$@")
if ((${#selected[@]} == 0)); then
    for row in "${cases[@]}"; do
        selected+=("${row%%|*}")
    done
fi

failures=0
skips=0
for wanted in "${selected[@]}"; do
    found=0
    for row in "${cases[@]}"; do
        [[ "${row%%|*}" == "$wanted" ]] || continue
        found=1
        rc=0
        run_case "$row" || rc=$?
        case $rc in
        0) ;;
        77) skips=$((skips + 1)) ;;
        *) failures=$((failures + 1)) ;;
        esac
    done
    if ((!found)); then
        echo "no case named $wanted" >&2
        failures=$((failures + 1))
    fi
done

((failures == 0)) || exit 1
((skips == 0)) || exit 77
exit 0
