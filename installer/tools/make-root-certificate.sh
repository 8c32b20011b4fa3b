#!/bin/sh
# Makes the root certificate the installer carries: a self-signed RSA
# certificate authority (KQRoot.pem), its text dump (KQRootCert.pem) and its
# private key as encrypted PEM (KQRootKey.pem). The key's passphrase is made
# here too and kept beside it (KQRootKey.pass); it is not carried by the
# installer. It also makes the two code-signing certificates of our
# publisher (Publisher1.cer, Publisher2.cer, DER), which the installs register
# as trusted publishers; their keys are not kept. Writes
# <folder>/certificates.list for the payload packer.
#
#   make-root-certificate.sh <openssl> <folder>
set -eu
openssl=$1
out=$2
umask 077
mkdir -p "$out"
work=$(mktemp -d "$out/.certificates.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$openssl" rand -base64 32 > "$work/KQRootKey.pass"
"$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -aes-256-cbc \
    -pass "file:$work/KQRootKey.pass" -out "$work/KQRootKey.pem" 2>"$work/openssl.log" \
    || { cat "$work/openssl.log" >&2; exit 1; }
"$openssl" req -x509 -new -key "$work/KQRootKey.pem" -passin "file:$work/KQRootKey.pass" \
    -sha256 -days 3650 -subj "/O=Korvellin/CN=KQRoot" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$work/KQRoot.pem" 2>"$work/openssl.log" || { cat "$work/openssl.log" >&2; exit 1; }
"$openssl" x509 -in "$work/KQRoot.pem" -text -out "$work/KQRootCert.pem"
for n in 1 2; do
    "$openssl" req -x509 -newkey rsa:3072 -nodes -keyout "$work/publisher.key" -sha256 -days 3650 \
        -subj "/O=Korvellin/CN=Korvellin Code Signing $n" \
        -addext "basicConstraints=critical,CA:FALSE" \
        -addext "keyUsage=critical,digitalSignature" \
        -addext "extendedKeyUsage=codeSigning" \
        -outform DER -out "$work/Publisher$n.cer" 2>"$work/openssl.log" || { cat "$work/openssl.log" >&2; exit 1; }
    rm -f "$work/publisher.key"
done
chmod 0644 "$work/KQRoot.pem" "$work/KQRootCert.pem" "$work/Publisher1.cer" "$work/Publisher2.cer"
chmod 0600 "$work/KQRootKey.pem" "$work/KQRootKey.pass"

for f in KQRoot.pem KQRootCert.pem KQRootKey.pem KQRootKey.pass Publisher1.cer Publisher2.cer; do
    mv -f "$work/$f" "$out/$f"
done
printf '# Root certificate, made by make-root-certificate.sh\nFILE24\tEXECUTABLE\t1033\t%s\nFILE25\tEXECUTABLE\t1033\t%s\nFILE26\tEXECUTABLE\t1033\t%s\nPUBLISHER1\tCERTIFICATE\t1033\t%s\nPUBLISHER2\tCERTIFICATE\t1033\t%s\n' \
    "$out/KQRoot.pem" "$out/KQRootCert.pem" "$out/KQRootKey.pem" "$out/Publisher1.cer" "$out/Publisher2.cer" > "$work/certificates.list"
chmod 0644 "$work/certificates.list"
mv -f "$work/certificates.list" "$out/certificates.list"
