#!/bin/sh
# Makes a throw-away test CA and server certificates in DIR for the TLS tests:
#   ca.pem/ca.key              the test CA
#   server.pem/server.key      localhost and 127.0.0.1, signed by the CA
#   partial.pem/partial.key    only "f*.example.test" (a partial wildcard)
#   other.key                  a key that matches none of the certificates
set -eu
dir=$1
cd "$dir"
q() { "$@" >/dev/null 2>&1; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=morvek test CA"
sign() {  # name subject-alt-names
  q openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$3"
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\n' "$2" > "$1.ext"
  q openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 -extfile "$1.ext"
}
sign server "DNS:localhost,IP:127.0.0.1" localhost
sign partial "DNS:f*.example.test" "f*.example.test"
q openssl genrsa -out other.key 2048
