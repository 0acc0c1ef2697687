# The cases of the lab's self-test. Each runs inside a sealed run; the last group starts runs of its own.

lab_curl() { curl -sS --cacert "$LAB_CA" -m 10 "$@"; }
control() { curl -sS -m 5 -X "$1" "$LAB_CONTROL$2" ${3:+-d "$3"}; }
net_json() { json_get "$1" <"$LAB_NET"; }

# --- The client's side of the network -------------------------------------------------------------------------

case_client_sees_only_its_veth() {
  expect_eq "$(ip -o link show | awk -F': ' '{print $2}' | sed 's/@.*//' | sort | tr '\n' ' ')" "eth0 lo " "links"
  expect_eq "$(ip route show | sort | tr '\n' ';')" \
    "10.77.0.0/24 dev eth0 proto kernel scope link src 10.77.0.2 ;default via 10.77.0.1 dev eth0 ;" "IPv4 routes"
  expect_match "$(ip -6 route show default)" "^default via 2001:db8:77::1 dev eth0" "IPv6 default route"
  expect_eq "$(ls /sys/class/net | sort | tr '\n' ' ')" "eth0 lo " "interfaces in /sys"
  expect_eq "$(grep '^nameserver' /etc/resolv.conf | tr '\n' ' ')" "nameserver 1.1.1.1 nameserver 8.8.8.8 " \
    "resolv.conf"
}

case_internet_side_has_no_way_out() {
  local view
  view=$(control GET /net)
  # The internet side's links are its loopback, which holds the public addresses, and its end of the veth.
  expect_eq "$(json_get "' '.join(sorted(l['ifname'] for l in d['links']))" <<<"$view")" "eth0 lo" "internet links"
  expect_eq "$(json_get "' '.join(sorted(set(r['dev'] for r in d['routes'] if 'dev' in r)))" <<<"$view")" "eth0 lo" \
    "internet route devices"
  expect_eq "$(json_get "[r['dst'] for r in d['routes'] if r.get('dst') == 'default']" <<<"$view")" "[]" \
    "internet default routes"
}

# What the internet side's counter of packets for outside addresses says now.
outbound_packets() {
  control GET /net |
    json_get \
      "[c['counter']['packets'] for c in d['counters']['nftables']
        if c.get('counter', {}).get('name') == 'outbound'][0]"
}

case_outside_addresses_fail_at_once_and_are_counted() {
  local counted_before address started out elapsed
  counted_before=$(outbound_packets)
  for address in $(net_json "' '.join(d['outside'])"); do
    started=$(now_ms)
    out=$(curl -sS -m 5 -g "http://${address/*:*/[$address]}/" 2>&1)
    elapsed=$(($(now_ms) - started))
    expect_match "$out" "Failed to connect|Couldn't connect|No route" "connect to $address"
    [ "$elapsed" -lt 3000 ] || note_failure "connect to $address took $elapsed ms; it should be refused at once"
  done
  local counted_after
  counted_after=$(outbound_packets)
  [ "$counted_after" -gt "$counted_before" ] || note_failure "the internet side counted no packet for outside addresses"
}

case_blackhole_never_answers_a_connect() {
  local out
  out=$(curl -sS -m 1 http://blackhole.orvanta.test/ 2>&1)
  expect_match "$out" "timed out" "connect to the blackhole"
}

# --- DNS -------------------------------------------------------------------------------------------------------

case_every_lab_name_resolves_through_the_system_resolver() {
  local name v4 v6
  while read -r name v4 v6; do
    expect_eq "$(getent ahosts "$name" | awk '{print $1}' | sort -u | tr '\n' ' ')" \
      "$(printf '%s\n' "$v4" "$v6" | sort | tr '\n' ' ')" "$name"
  done < <(net_json "'\\n'.join(n + ' ' + h['v4'] + ' ' + h['v6'] for h in d['hosts'].values() for n in h['names'])")
  expect_eq "$(getent ahosts dns.msftncsi.com | awk '{print $1}' | sort -u | tr '\n' ' ')" \
    "131.107.255.255 fd3e:4f5a:5b81::1 " "dns.msftncsi.com"
}

case_each_resolver_answers_over_udp_and_tcp() {
  local resolver
  for resolver in $(net_json "' '.join(d['resolvers'])"); do
    expect_eq "$(dig +short +tries=1 +time=2 @"$resolver" h1.orvanta.test A)" "203.0.113.30" "UDP A from $resolver"
    expect_eq "$(dig +short +tcp +tries=1 +time=2 @"$resolver" h1.orvanta.test AAAA)" "2001:db8:113::30" \
      "TCP AAAA from $resolver"
  done
}

case_dns_status_codes() {
  expect_match "$(dig +tries=1 @1.1.1.1 nowhere.orvanta.test)" "status: NXDOMAIN" "an unknown name"
  local out
  out=$(dig +tries=1 @1.1.1.1 MX h1.orvanta.test)
  expect_match "$out" "status: NOERROR" "a known name, another type"
  expect_match "$out" "ANSWER: 0," "no answer for another type"
}

case_dns_scripts() {
  control POST /dns/scripts '{"name":"h2.orvanta.test","rcode":"SERVFAIL","times":1}' >/dev/null
  expect_match "$(dig +tries=1 @8.8.8.8 h2.orvanta.test)" "status: SERVFAIL" "scripted SERVFAIL"
  expect_eq "$(dig +short +tries=1 @8.8.8.8 h2.orvanta.test)" "203.0.113.31" "after the script's one use"

  control POST /dns/scripts '{"name":"h2.orvanta.test","type":"A","answers":["203.0.113.99"],"times":1}' >/dev/null
  expect_eq "$(dig +short +tries=1 @8.8.8.8 h2.orvanta.test)" "203.0.113.99" "scripted answer"

  control POST /dns/scripts '{"name":"panel.orvanta.test","truncate":true,"times":1}' >/dev/null
  local out
  out=$(dig +tries=1 @9.9.9.9 panel.orvanta.test)
  expect_match "$out" "Truncated, retrying in TCP" "truncation over UDP"
  expect_match "$out" "203\.0\.113\.12" "the answer over TCP"

  control POST /dns/scripts '{"name":"mirror1.orvanta.test","delayMs":1500,"times":1}' >/dev/null
  expect_match "$(dig +tries=1 +time=1 @9.9.9.9 mirror1.orvanta.test)" "timed out" \
    "a delay longer than the client waits"

  control POST /dns/scripts '{"name":"mirror2.orvanta.test","drop":true,"times":1}' >/dev/null
  expect_match "$(dig +tries=1 +time=1 @9.9.9.9 mirror2.orvanta.test)" "timed out" "a dropped query"

  local queries
  queries=$(control GET "/dns/queries?name=mirror2.orvanta.test")
  expect_eq "$(json_get "d['queries'][0]['rcode'] + ' ' + d['queries'][0]['resolver']" <<<"$queries")" \
    "dropped 9.9.9.9" \
    "recorded query"
  control DELETE /dns/scripts >/dev/null
}

# --- HTTP over each transport ----------------------------------------------------------------------------------

case_transport_hosts_speak_what_they_promise() {
  local rows=(
    # curl options                                         URL                             version
    "--http1.1                                             https://h1.orvanta.test/echo    1.1"
    "--http2                                               https://h1.orvanta.test/echo    1.1"
    "--http2                                               https://h2.orvanta.test/echo    2"
    "--http1.1                                             https://h2.orvanta.test/echo    1.1"
    "--http2-prior-knowledge                               http://h2c.orvanta.test/echo    2"
    "--http1.1                                             http://h1.orvanta.test/echo     1.1"
  )
  local row opts url version
  for row in "${rows[@]}"; do
    read -r opts url version <<<"$row"
    expect_eq "$(lab_curl "$opts" -o /dev/null -w '%{http_version} %{http_code}' "$url" 2>&1)" "$version 200" \
      "$opts $url"
  done
  local family
  for family in -4 -6; do
    expect_eq "$(lab_curl "$family" -o /dev/null -w '%{http_code}' https://h2.orvanta.test/echo)" "200" "over $family"
  done
  # ALPN as a TLS client sees it, without an HTTP client on top.
  expect_match "$(openssl s_client -connect h1.orvanta.test:443 -servername h1.orvanta.test -alpn h2,http/1.1 \
    -CAfile "$LAB_CA" </dev/null 2>&1)" "ALPN protocol: http/1.1" "h1 picks http/1.1"
  expect_match "$(openssl s_client -connect h2.orvanta.test:443 -servername h2.orvanta.test -alpn h2,http/1.1 \
    -CAfile "$LAB_CA" </dev/null 2>&1)" "ALPN protocol: h2" "h2 picks h2"
}

case_echo_reports_the_request() {
  local body out url
  body=$(head -c 3000 /dev/urandom | base64 -w0)
  for url in https://h1.orvanta.test/echo https://h2.orvanta.test/echo http://h2c.orvanta.test/echo?x=1; do
    local proto=()
    [[ "$url" == http://h2c* ]] && proto=(--http2-prior-knowledge)
    out=$(lab_curl "${proto[@]}" -X PUT -H 'X-Lab: yes' --data-binary "$body" "$url")
    expect_eq "$(json_get "' '.join([d['method'], d['url'], d['headers']['x-lab'], str(d['bodyLength'])])" <<<"$out")" \
      "PUT ${url#*.test} yes ${#body}" "echo of $url"
    expect_eq "$(json_get "d['bodySha256']" <<<"$out")" "$(printf '%s' "$body" | sha256sum | cut -d' ' -f1)" \
      "hash on $url"
  done
}

case_bytes_follow_the_pattern() {
  local expected
  expected=$(python3 -c 'import sys,hashlib; print(hashlib.sha256(bytes(i % 256 for i in range(200000))).hexdigest())')
  expect_eq "$(lab_curl https://h2.orvanta.test/bytes/200000 | sha256sum | cut -d' ' -f1)" "$expected" "plain body"
  expect_eq "$(lab_curl --http1.1 https://h1.orvanta.test/bytes/200000?gzip=1 | gunzip | sha256sum | cut -d' ' -f1)" \
    "$expected" "gzipped body"
  expect_match "$(lab_curl -D - -o /dev/null https://h1.orvanta.test/bytes/10?gzip=1)" "content-encoding: gzip" \
    "Content-Encoding"
  expect_eq "$(lab_curl -o /dev/null -w '%{http_code}' https://h1.orvanta.test/bytes/lots)" "400" \
    "a length that is no number"
}

case_slow_stall_and_reset_break_at_the_documented_point() {
  local started elapsed out
  started=$(now_ms)
  out=$(lab_curl https://h2.orvanta.test/slow/400)
  elapsed=$(($(now_ms) - started))
  expect_eq "$out" "slow" "slow body"
  [ "$elapsed" -ge 400 ] || note_failure "/slow/400 answered after $elapsed ms"
  # The headers come at once: the time to the first byte is well below the delay.
  expect_match "$(lab_curl -o /dev/null -w '%{time_starttransfer}' https://h1.orvanta.test/slow/1500)" "^0\." \
    "slow headers"

  expect_match "$(lab_curl -m 1 -o /dev/null https://h2.orvanta.test/stall 2>&1)" "timed out.* 100 out of 1000 bytes" \
    "stall"
  expect_match "$(lab_curl -m 1 -o /dev/null 'http://h1.orvanta.test/stall?after=7&length=50' 2>&1)" \
    "timed out.* 7 out of 50 bytes" "stall with a length"

  expect_match "$(lab_curl --http1.1 -o /dev/null https://h1.orvanta.test/reset 2>&1)" "reset by peer" \
    "reset over HTTP/1.1"
  expect_match "$(lab_curl --http2 -o /dev/null https://h2.orvanta.test/reset 2>&1)" "INTERNAL_ERROR" \
    "reset over HTTP/2"
  expect_match "$(lab_curl --http2-prior-knowledge -o /dev/null http://h2c.orvanta.test/reset 2>&1)" "INTERNAL_ERROR" \
    "reset over h2c"
}

case_status_and_trailers() {
  local rows=(
    "/status/200                         200 -"
    "/status/204                         204 -"
    "/status/302                         302 location: /echo"
    "/status/301?location=https://h2.orvanta.test/x 301 location: https://h2.orvanta.test/x"
    "/status/503?retry-after=7           503 retry-after: 7"
    "/status/429?retry-after=120         429 retry-after: 120"
  )
  local row path code header out
  for row in "${rows[@]}"; do
    read -r path code header <<<"$row"
    out=$(lab_curl -D - -o /dev/null "https://h2.orvanta.test$path" | tr -d '\r')
    expect_match "$out" "^HTTP/2 $code" "status of $path"
    [ "$header" = - ] || expect_match "$out" "^$header\$" "header of $path"
  done
  expect_match "$(lab_curl --http2 -v https://h2.orvanta.test/trailers 2>&1)" "x-lab-trailer: done" "HTTP/2 trailers"
  expect_match "$(lab_curl --http1.1 --raw https://h1.orvanta.test/trailers 2>&1 | tr -d '\r')" "^x-lab-trailer: done" \
    "HTTP/1.1 trailers"
}

# --- Certificates and broken servers ---------------------------------------------------------------------------

case_certificate_failures() {
  local rows=(
    "wrong-name.orvanta.test  60 no alternative certificate subject name"
    "unknown-ca.orvanta.test  60 unable to get local issuer certificate"
    "expired.orvanta.test     60 certificate has expired"
    "notyet.orvanta.test      60 certificate is not yet valid"
    "alert.orvanta.test       35 alert handshake failure"
    "plain.orvanta.test       35 wrong version number"
    "reset.orvanta.test       35 reset by peer"
    "sni-cut.orvanta.test     35 reset by peer"
  )
  local row host code text out
  for row in "${rows[@]}"; do
    read -r host code text <<<"$row"
    out=$(lab_curl -o /dev/null "https://$host/echo" 2>&1)
    expect_eq "$?" "$code" "curl's exit code for $host"
    expect_match "$out" "$text" "$host"
  done
  # Each broken certificate is broken in that one way only.
  expect_eq "$(lab_curl -o /dev/null -w '%{http_code}' --cacert "$LAB_STRANGER_CA" \
    https://unknown-ca.orvanta.test/echo)" \
    "200" "the stranger's leaf under the stranger"
  expect_eq "$(lab_curl -o /dev/null -w '%{http_code}' --connect-to other.orvanta.test:443:wrong-name.orvanta.test:443 \
    https://other.orvanta.test/echo)" "200" "the wrong-name leaf under its own name"
  expect_eq "$(lab_curl -o /dev/null -w '%{http_code}' --connect-to www.microsoft.com:443:sni-cut.orvanta.test:443 \
    https://www.microsoft.com/echo)" "200" "the name-cutting host under a name it lets through"
  expect_eq "$(lab_curl -o /dev/null -w '%{http_code}' --cert "$LAB_CLIENT_CERT" --key "$LAB_CLIENT_KEY" \
    https://alert.orvanta.test/echo)" "200" "the alert host with a client certificate"
  expect_match "$(openssl s_client -connect alert.orvanta.test:443 -servername alert.orvanta.test </dev/null 2>&1)" \
    "alert handshake failure" "openssl sees the alert"
  expect_eq "$(lab_curl -o /dev/null -w '%{http_code}' https://203.0.113.10:8443/echo)" "200" \
    "the IP leaf by its address"
  expect_match "$(lab_curl -o /dev/null --connect-to www.orvanta.test:8443:203.0.113.10:8443 \
    https://www.orvanta.test:8443/echo 2>&1)" "no alternative certificate subject name" "the IP leaf by a name"
  expect_match "$(lab_curl -m 1 -o /dev/null https://hang.orvanta.test/echo 2>&1)" "timed out" "hang"
  expect_eq "$(curl -sS -m 5 -o /dev/null -w '%{http_code}' http://plain.orvanta.test:443/echo)" "200" \
    "plain's HTTP on 443"
}

case_vpn_server_carries_connects_by_name_and_address() {
  local expected
  expected=$(lab_curl https://h2.orvanta.test/bytes/100000 | sha256sum | cut -d' ' -f1)
  expect_eq "$(lab_curl --socks5-hostname vpn.orvanta.test:1080 https://h2.orvanta.test/bytes/100000 |
    sha256sum | cut -d' ' -f1)" "$expected" "a name sent to the server"
  expect_eq "$(lab_curl -o /dev/null -w '%{http_code}' --socks5 203.0.113.50:1080 https://h1.orvanta.test/echo)" \
    "200" "an address sent to the server"
  expect_match "$(lab_curl --socks5-hostname vpn.orvanta.test:1080 https://nowhere.invalid/ 2>&1)" \
    "SOCKS5 connection to nowhere.invalid. \\(4\\)" "a name the lab does not know: host unreachable"
}

case_authority_files() {
  expect_eq "$(openssl x509 -in "$LAB_CA" -noout -ext basicConstraints | tail -1 | tr -d ' ')" "CA:TRUE" "the CA"
  expect_eq "$(openssl x509 -inform DER -in "$LAB_CA_DER" -noout -fingerprint)" \
    "$(openssl x509 -in "$LAB_CA" -noout -fingerprint)" "the DER form"
  [ ! -e "$LAB_PKI/private" ] || note_failure "the authority's private keys are still on disk"
  ! grep -rl "PRIVATE KEY" "$LAB_PKI"/ca.* "$LAB_PKI"/stranger.* >/dev/null || note_failure \
    "a private key is in an authority file"
}

# --- The control interface -------------------------------------------------------------------------------------

case_scripted_responses() {
  control POST /http/scripts \
    '{"host":"api.orvanta.test","path":"/v1/thing","status":418,"headers":{"x-script":"1"},"body":"teapot","times":1}' \
    >/dev/null
  local out
  out=$(lab_curl -D - https://api.orvanta.test/v1/thing | tr -d '\r')
  expect_match "$out" "^HTTP/2 418" "scripted status"
  expect_match "$out" "^x-script: 1$" "scripted header"
  expect_match "$out" "^teapot$" "scripted body"
  expect_match "$(lab_curl -o /dev/null -w '%{http_code}' https://api.orvanta.test/v1/thing)" "404" "after its one use"

  control POST /http/scripts '{"path":"/moved","redirect":"https://panel.orvanta.test/echo"}' >/dev/null
  expect_eq "$(lab_curl -L -o /dev/null -w '%{http_code} %{url_effective}' https://api.orvanta.test/moved)" \
    "200 https://panel.orvanta.test/echo" "redirect on any host"

  control POST /http/scripts \
    '{"host":"mirror1.orvanta.test","path":"/files/*","body":"0123456789","cutAfter":4}' >/dev/null
  local proto
  for proto in --http1.1 --http2; do
    out=$(lab_curl "$proto" -o "$LAB_RUN/cut" https://mirror1.orvanta.test/files/a.bin 2>&1)
    expect_eq "$(cat "$LAB_RUN/cut")" "0123" "the body cut after 4 bytes ($proto)"
    expect_match "$out" "closed with 6 bytes remaining|ended prematurely|not closed cleanly|PROTOCOL_ERROR" \
      "the cut ($proto)"
  done

  control POST /http/scripts '{"host":"panel.orvanta.test","path":"/late","delayMs":600}' >/dev/null
  expect_match "$(lab_curl -m 0.3 https://panel.orvanta.test/late 2>&1)" "timed out" "a delay"
  expect_match "$(curl -sS -m 5 -o /dev/null -w '%{http_code}' -X POST "$LAB_CONTROL/http/scripts" -d '{"body":"x"}')" \
    "400" "a script without a path"
  control DELETE /http/scripts >/dev/null
}

case_recorded_requests() {
  control DELETE /http/requests >/dev/null
  lab_curl -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"n":1}' \
    "https://pair.orvanta.test/pair?code=42"
  printf '\xff\xfe' | lab_curl -o /dev/null --data-binary @- http://mirror2.orvanta.test/bin
  local out
  out=$(control GET "/http/requests?host=pair.orvanta.test&path=/pair")
  expect_eq "$(json_get "len(d['requests'])" <<<"$out")" "1" "one request recorded"
  local fields="['method','host','path','scheme','protocol','body']"
  expect_eq "$(json_get "' '.join(str(d['requests'][0][k]) for k in $fields)" <<<"$out")" \
    'POST pair.orvanta.test /pair?code=42 https h2 {"n":1}' "the recorded request"
  expect_eq "$(json_get "d['requests'][0]['headers']['content-type']" <<<"$out")" "application/json" "recorded header"
  expect_eq "$(control GET "/http/requests?host=mirror2.orvanta.test" | json_get "d['requests'][0]['bodyBase64']")" \
    "//4=" \
    "a body that is not UTF-8"
}

# --- Runs of its own -------------------------------------------------------------------------------------------

# Every network namespace and process that exists now, to compare before and after a run.
snapshot() {
  {
    for ns in /proc/[0-9]*/ns/net; do readlink "$ns" 2>/dev/null; done | sort -u
    ip -o link show | awk -F': ' '{print $2}'
  } | sort -u
}

leftovers_of() {
  local folder="$1" before="$2" deadline=$(($(now_ms) + 5000))
  # Processes that lose their parent die on a signal the kernel sends, which takes a moment: wait for the condition.
  while [ "$(now_ms)" -lt "$deadline" ]; do
    if ! pgrep -f "$folder" >/dev/null && [ "$(snapshot)" = "$before" ]; then return 0; fi
    sleep 0.05
  done
  echo "processes: $(pgrep -af "$folder" | tr '\n' ';')" \
    "namespaces and links: $(diff <(echo "$before") <(snapshot) | tr '\n' ' ')"
}

case_runs_keep_the_status_and_leave_nothing_behind() {
  local before out status folder
  before=$(snapshot)
  for status in 0 3; do
    out=$("$lab/sealed/run" --keep -- sh -c "echo \$LAB_RUN; exit $status" 2>/dev/null)
    expect_eq "$?" "$status" "the command's status"
    folder="$out"
    [ -n "$folder" ] || { note_failure "the command printed no folder"; continue; }
    local left
    left=$(leftovers_of "$folder" "$before")
    [ -z "$left" ] || note_failure "after exit $status: $left"
    rm -rf "$folder"
  done
  out=$("$lab/sealed/run" -- sh -c 'echo $LAB_RUN' 2>/dev/null)
  [ ! -e "$out" ] || note_failure "the folder of a run that passed was kept: $out"
}

# Starts a run that waits, and prints the runner's process id and the run's folder once its command is running.
start_waiting_run() {
  local mark="$1"
  # A job started with & ignores SIGINT, as a shell's background jobs do; the runner must get it as from a terminal.
  local reset_sigint='import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execvp(sys.argv[1], sys.argv[1:])'
  python3 -c "$reset_sigint" \
    "$lab/sealed/run" --keep -- sh -c "echo \$LAB_RUN >$mark; sleep 120" >/dev/null 2>&1 &
  local pid=$! deadline=$(($(now_ms) + 10000))
  while [ ! -s "$mark" ] && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.02; done
  echo "$pid $(cat "$mark" 2>/dev/null)"
}

case_killed_runs_leave_nothing_behind() {
  local before signal pid folder left
  before=$(snapshot)
  for signal in INT TERM KILL; do
    read -r pid folder <<<"$(start_waiting_run "$LAB_RUN/mark-$signal")"
    [ -n "$folder" ] || { note_failure "the run for SIG$signal did not start"; continue; }
    kill -"$signal" "$pid"
    wait "$pid" 2>/dev/null
    left=$(leftovers_of "$folder" "$before")
    [ -z "$left" ] || note_failure "after SIG$signal: $left"
    rm -rf "$folder"
  done
}

case_runs_side_by_side_use_the_same_ports() {
  local a b
  # Each run listens on the same fixed address and port, and reaches its own listener and the lab.
  local cmd='node -e "require(\"http\").createServer((q,s)=>s.end(process.env.LAB_RUN)).listen(8080,\"10.77.0.2\")" &
    for i in $(seq 100); do curl -s http://10.77.0.2:8080/ && break; sleep 0.05; done
    curl -sS --cacert "$LAB_CA" -o /dev/null -w " %{http_code}" https://h1.orvanta.test/echo'
  "$lab/sealed/run" --quiet -- sh -c "$cmd" >"$LAB_RUN/side-a" 2>&1 &
  a=$!
  "$lab/sealed/run" --quiet -- sh -c "$cmd" >"$LAB_RUN/side-b" 2>&1 &
  b=$!
  wait "$a"
  expect_eq "$?" 0 "the first run"
  wait "$b"
  expect_eq "$?" 0 "the second run"
  expect_match "$(cat "$LAB_RUN/side-a")" "^/.*orvlab\.[^ ]+ 200$" "the first run's answer"
  expect_match "$(cat "$LAB_RUN/side-b")" "^/.*orvlab\.[^ ]+ 200$" "the second run's answer"
  [ "$(cat "$LAB_RUN/side-a")" != "$(cat "$LAB_RUN/side-b")" ] || note_failure "both runs answered with one folder"
}

case_setup_is_fast() {
  local started elapsed
  "$lab/sealed/run" --quiet -- true
  started=$(now_ms)
  "$lab/sealed/run" --quiet -- true
  elapsed=$(($(now_ms) - started))
  # Well under a second on an idle machine; the bound leaves room for a machine busy with builds.
  [ "$elapsed" -lt 3000 ] || note_failure "a run took $elapsed ms"
}

case_probe_sites_answer_as_on_an_open_network() {
  local rows=(
    "http://connectivitycheck.gstatic.com/generate_204  204 -"
    "http://www.gstatic.com/generate_204                204 -"
    "http://www.msftconnecttest.com/connecttest.txt     200 Microsoft Connect Test"
    "http://www.msftncsi.com/ncsi.txt                   200 Microsoft NCSI"
    "http://captive.apple.com/hotspot-detect.html 200 <HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>"
    "https://ya.ru/ 200 <!doctype html><title>Orvanta</title><p>Orvanta lab web site"
  )
  local row url code body
  for row in "${rows[@]}"; do
    read -r url code body <<<"$row"
    expect_eq "$(lab_curl -o "$LAB_RUN/probe" -w '%{http_code}' "$url")" "$code" "status of $url"
    [ "$body" = - ] || expect_eq "$(cat "$LAB_RUN/probe")" "$body" "body of $url"
  done
}

case_runs_on_one_wine_prefix_get_a_wineserver_each() {
  command -v wineserver >/dev/null || return 0
  local prefix="$LAB_RUN/prefix" go="$LAB_RUN/wine-go"
  mkdir -p "$prefix"
  # Each run starts a persistent server on the shared prefix, reports the network namespace that the server and the
  # run itself are in, and the first run holds on until the second has reported.
  local report='export WINEPREFIX='"$prefix"'; wineserver -p
    for i in $(seq 250); do pid=$(pgrep "^wineserver" | head -1); [ -n "$pid" ] && break; sleep 0.02; done
    echo "$(readlink /proc/$pid/ns/net) $(readlink /proc/self/ns/net)"'
  "$lab/sealed/run" --quiet -- sh -c "$report; while [ ! -e $go ]; do sleep 0.02; done" >"$LAB_RUN/wine-a" &
  local first=$!
  local deadline=$(($(now_ms) + 10000))
  while [ ! -s "$LAB_RUN/wine-a" ] && [ "$(now_ms)" -lt "$deadline" ]; do sleep 0.02; done
  "$lab/sealed/run" --quiet -- sh -c "$report" >"$LAB_RUN/wine-b"
  touch "$go"
  wait "$first"
  local a_server a_client b_server b_client
  read -r a_server a_client <"$LAB_RUN/wine-a"
  read -r b_server b_client <"$LAB_RUN/wine-b"
  [ -n "$a_client" ] && [ "$a_client" != "$b_client" ] || note_failure "the runs did not overlap in two networks"
  expect_eq "$a_server" "$a_client" "the first run's wineserver is in its network"
  expect_eq "$b_server" "$b_client" "the second run's wineserver is in its network"
}

# A run sees the Wine prefix as an overlay of its own: what it writes there is gone when it ends, the shared prefix
# keeps what it had, and a second mount in the same run finds the first in place.
case_a_runs_changes_to_the_wine_prefix_stay_in_the_run() {
  local prefix="$LAB_RUN/shared-prefix"
  mkdir -p "$prefix/drive_c"
  echo before >"$prefix/drive_c/kept.txt"
  local write='source "$1/tools/dev/common.sh"; source "$1/tools/dev/wine.sh"
    wine_private_prefix && wine_private_prefix || exit 1
    echo after >"$ORV_WINE_PREFIX/drive_c/kept.txt"; echo new >"$ORV_WINE_PREFIX/drive_c/new.txt"
    cat "$ORV_WINE_PREFIX/drive_c/kept.txt"'
  expect_eq "$(ORV_WINE_PREFIX="$prefix" "$lab/sealed/run" --quiet -- bash -c "$write" run "$(dirname "$lab")")" \
    after "what the run saw of its own change"
  expect_eq "$(cat "$prefix/drive_c/kept.txt")" before "the shared prefix's file after the run"
  [ ! -e "$prefix/drive_c/new.txt" ] || note_failure "the run's new file is in the shared prefix"
}
