// An Ed25519 implementation independent of the tool's: Python's
// `cryptography` package (Debian's python3-cryptography, which
// scripts/setup.sh installs), with the standard library's SHA-256, run as
// a process. It signs and verifies images by the trailer's rules as the
// tests read them, for the cross-checks of the tool's signatures.
#ifndef TESTS_ED25519_REFERENCE_H_
#define TESTS_ED25519_REFERENCE_H_

#include <string>

#include "tests/support/support.h"

namespace reference {

inline constexpr char kScript[] = R"(
import hashlib, sys
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey, Ed25519PublicKey)
from cryptography.hazmat.primitives import serialization

def key_hex(path, kind):        # the digits, below the header line of `kind` if there is one
    lines = open(path).read().split('\n')
    if lines[0] == 'upfw ed25519 ' + kind + ' key':
        return lines[1]
    return lines[0]

def raw_public(private):
    return private.public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)

command = sys.argv[1]
if command == 'public':          # public SEEDFILE: the public key of a seed
    seed = bytes.fromhex(key_hex(sys.argv[2], 'secret'))
    print(raw_public(Ed25519PrivateKey.from_private_bytes(seed)).hex())
elif command == 'sign':          # sign SEEDHEX IMAGE [EPOCH]: appends a trailer
    private = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(sys.argv[2]))
    data = open(sys.argv[3], 'rb').read()
    epoch = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    head = (b'UPFWSIG1' + hashlib.sha256(raw_public(private)).digest()[:8] +
            epoch.to_bytes(4, 'little') + bytes(44))
    digest = hashlib.sha256(data + head).digest()
    open(sys.argv[3], 'wb').write(data + head + private.sign(digest))
    print(raw_public(private).hex())
elif command == 'verify':        # verify PUBFILE IMAGE
    public = bytes.fromhex(key_hex(sys.argv[2], 'public'))
    data = open(sys.argv[3], 'rb').read()
    trailer = data[-128:]
    assert trailer[:8] == b'UPFWSIG1', 'no trailer'
    assert trailer[8:16] == hashlib.sha256(public).digest()[:8], 'key id'
    assert trailer[20:64] == bytes(44), 'zeros'
    Ed25519PublicKey.from_public_bytes(public).verify(
        trailer[64:], hashlib.sha256(data[:-64]).digest())
    print('verified epoch', int.from_bytes(trailer[16:20], 'little'))
)";

// Runs the script with Debian's Python (the one with python3-cryptography).
inline testsupport::ProcessResult python(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", kScript};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::run(argv);
}

}  // namespace reference

#endif  // TESTS_ED25519_REFERENCE_H_
