#!/usr/bin/env bash
# Makes a throw-away CA and a server certificate for the fake company server.
#   make-demo-cert.sh [ADDRESS [DIR]]
# ADDRESS (default 127.0.0.2) goes into the certificate's subject alternative names; DIR (default:
# this script's folder, where the demo scenario looks for them) receives
#   demo-ca.crt      the CA to trust (TARVEL_CA_FILE, or the agent's CAFile setting)
#   demo-server.crt  the server certificate followed by the CA, as the scenario's "certificate"
#   demo-server.key  its key, as the scenario's "key"
# The CA's own key is deleted once it has signed, so nothing else can be issued under it, and the CA
# vouches only for ADDRESS and localhost (name constraints): whoever trusts it trusts nothing else.
set -euo pipefail

address="${1:-127.0.0.2}"
dir="${2:-$(cd "$(dirname "$0")" && pwd)}"
mkdir -p "$dir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

san="DNS:localhost"
permitted="permitted;DNS:localhost"
if [[ "$address" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  san+=",IP:$address"
  permitted+=",permitted;IP:$address/255.255.255.255"
else
  san+=",DNS:$address"
  permitted+=",permitted;DNS:$address"
fi

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
  -subj "/CN=Tarvel demo CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" -addext "nameConstraints=critical,$permitted" \
  -keyout "$work/ca.key" -out "$dir/demo-ca.crt" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$address" \
  -keyout "$dir/demo-server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$work/ext"
openssl x509 -req -in "$work/server.csr" -CA "$dir/demo-ca.crt" -CAkey "$work/ca.key" -set_serial "0x$(openssl rand -hex 8)" \
  -days 30 -extfile "$work/ext" -out "$work/server.crt" 2>/dev/null
cat "$work/server.crt" "$dir/demo-ca.crt" > "$dir/demo-server.crt"
chmod 600 "$dir/demo-server.key"
echo "wrote $dir/demo-ca.crt, $dir/demo-server.crt and $dir/demo-server.key for $address"
