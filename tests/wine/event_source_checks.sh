# The service's event source as an event viewer finds it, for the install and package checks
# (sourced; they define pass, fail and WL_* before). The expected texts are the table of
# docs/auditing.md, so that what administrators read there is what the executable holds.
#   check_event_source LABEL WINDOWS_EXE EVENT_MESSAGES_EXE: registered, with WINDOWS_EXE as
#     its message file, and every documented ID formats to its documented text
#   check_event_source_gone LABEL EVENT_MESSAGES_EXE: no such source
# event_messages.exe only reads: a run that printed nothing runs once more (wl_run_test_program).

# documented_events: "ID TEXT" per event, %N written as <N>, from docs/auditing.md.
documented_events() {
    sed -nE 's/^\| ([0-9]{4}) \| (Information|Warning|Error) \| (.*) \|$/\1 \3/p' "$root/docs/auditing.md" |
        sed -E 's/%([0-9])/<\1>/g'
}

check_event_source() {
    local label=$1 winexe=$2 tool=$3 out expected ids=() line id text n
    expected=$(mktemp)
    echo "file=$winexe" >"$expected"
    while IFS= read -r line; do
        id=${line%% *}
        text=${line#* }
        n=$(grep -oE '<[0-9]>' <<<"$text" | tr -d '<>' | sort -n | tail -n 1)
        ids+=("$id/${n:-0}")
        echo "$id: $text" >>"$expected"
    done < <(documented_events)
    if [ ${#ids[@]} -lt 9 ]; then
        fail "$label: event source" "docs/auditing.md lists ${#ids[@]} events, fewer than the service writes"
        rm -f "$expected"
        return 1
    fi
    out=$(wl_run_test_program 60 "$tool" NXRUsbRdrSvc "${ids[@]}")
    if [ "$out" = "$(cat "$expected")" ]; then
        pass "$label: event source NXRUsbRdrSvc registered with $winexe as its message file; FormatMessage gives the documented text of each of the ${#ids[@]} events"
    else
        fail "$label: event source" "$(diff <(echo "$out") "$expected" | head -n 12 | tr '\n' ';')"
    fi
    rm -f "$expected"
}

check_event_source_gone() {
    local label=$1 tool=$2 out
    out=$(wl_run_test_program 60 "$tool" NXRUsbRdrSvc)
    if [[ $out == "no source: error 2" ]]; then
        pass "$label: the event source NXRUsbRdrSvc is gone"
    else
        fail "$label: event source still there" "$out"
    fi
}
