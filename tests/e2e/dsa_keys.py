#!/usr/bin/python3
"""Key and hash helpers of the DSA handshake: dsId, ECDH secret, auth, token hash, key file.

Used by the test broker and by tests that play a link in Python.
`/usr/bin/python3 dsa_keys.py --selftest` checks the known handshake vectors.
"""

import base64
import hashlib
import sys

from cryptography.hazmat.primitives.asymmetric import ec

CURVE = ec.SECP256R1()
HASH_CHARS = 43  # base64url of a 32-byte hash, unpadded


def b64url_encode(data):
    """base64url without padding, as every handshake string is sent."""
    return base64.urlsafe_b64encode(bytes(data)).rstrip(b"=").decode("ascii")


def b64_decode(text):
    """Decodes base64url or standard base64, padded or not. Raises ValueError on garbage."""
    if not isinstance(text, str):
        raise ValueError("base64 value is not a string")
    s = text.strip().rstrip("=").replace("+", "-").replace("/", "_")
    if any(c not in "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_" for c in s):
        raise ValueError("not base64")
    if len(s) % 4 == 1:
        raise ValueError("bad base64 length")
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def sha256(data):
    return hashlib.sha256(data).digest()


def new_private_key():
    return ec.generate_private_key(CURVE)


def private_key_from_bytes(d):
    """Private key from the big-endian scalar d (leading zero bytes allowed)."""
    return ec.derive_private_key(int.from_bytes(bytes(d), "big"), CURVE)


def private_bytes(key):
    return key.private_numbers().private_value.to_bytes(32, "big")


def public_bytes(key):
    """65-byte uncompressed point 0x04||X||Y of a private or public key."""
    if isinstance(key, ec.EllipticCurvePrivateKey):
        key = key.public_key()
    n = key.public_numbers()
    return b"\x04" + n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def public_key_from_bytes(data):
    """Parses a 65-byte uncompressed point; raises ValueError if it is not on P-256."""
    data = bytes(data)
    if len(data) != 65 or data[0] != 4:
        raise ValueError("public key must be a 65-byte uncompressed point")
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, data)


def dsid_hash(public_point):
    return b64url_encode(sha256(bytes(public_point)))


def make_dsid(name, public_point):
    return "%s-%s" % (name, dsid_hash(public_point))


def shared_secret(private_key, peer_public_point):
    """X coordinate of the ECDH point, exactly 32 bytes big-endian."""
    peer = public_key_from_bytes(peer_public_point)
    s = private_key.exchange(ec.ECDH(), peer)
    return s.rjust(32, b"\x00")[-32:]


def make_auth(salt, secret):
    """auth = base64url(SHA-256(UTF8(salt) || secret)); the salt is hashed as text, never decoded."""
    return b64url_encode(sha256(salt.encode("utf-8") + bytes(secret)))


def token_hash(dsid, token):
    """What a link sends as token=: the token's 16-char id + base64url(SHA-256(dsId + token))."""
    return token[:16] + b64url_encode(sha256((dsid + token).encode("utf-8")))


def key_file_text(private_key):
    """One line, 131 chars: base64url(d) + " " + base64url(Q)."""
    return b64url_encode(private_bytes(private_key)) + " " + b64url_encode(public_bytes(private_key))


def parse_key_file(text):
    """Private key from a key file; d may be 31-33 bytes and Q may be missing, but must match d."""
    parts = text.strip().split(" ")
    d = b64_decode(parts[0])
    if not 31 <= len(d) <= 33:
        raise ValueError("private key has %d bytes" % len(d))
    key = private_key_from_bytes(d)
    if len(parts) > 1 and b64_decode(parts[1]) != public_bytes(key):
        raise ValueError("public key in the key file does not belong to the private key")
    return key


# Published handshake vectors, recomputed by selftest() and by the pytest self-test.
VECTORS = {
    "link_d": "M6S41GAL0gH0I97Hhy7A2-icf8dHnxXPmYIRwem03HE",
    "link_q": "BEACGownMzthVjNFT7Ry-RPX395kPSoUqhQ_H_vz0dZzs5RYoVJKA16XZhdYd__ksJP0DOlwQXAvoDjSMWAhkg4",
    "link_name": "test",
    "link_dsid": "test-s-R9RKdvC2VNkfRwpNDMMpmT_YWVbhPLfbIc-7g4cpc",
    "temp_d": "rL23cF6HxmEoIaR0V2aORlQVq2LLn20FCi4_lNdeRkk",
    "temp_key": "BCVrEhPXmozrKAextseekQauwrRz3lz2sj56td9j09Oajar0RoVR5Uo95AVuuws1vVEbDzhOUu7freU0BXD759U",
    "salt": "0000",
    "secret_hex": "116128c016cf380933c4b40ffeee8ef5999167f5c3d49298ba2ebfd0502e74e3",
    "auth": "V2P1nwhoENIi7SqkNBuRFcoc8daWd_iWYYDh_0Z01rs",
    "token_dsid": "test-wjN6iQTk7TOXZbHHkQDH1T2zfrPcphTxchiPvTgzbww",
    "token": "RMtO6mEJmUlJfoWfofiLgjguUEpuIzWP3sXeoBNSbLIVumlw",
    "token_hash": "RMtO6mEJmUlJfoWfegkDI-jCG-4J2Ke1L26hX_63vHlq9zsRJbFUWWIgE8U",
}


def vector_results():
    """(what, computed, expected) for every vector."""
    v = VECTORS
    link = private_key_from_bytes(b64_decode(v["link_d"]))
    temp = private_key_from_bytes(b64_decode(v["temp_d"]))
    link_q = public_bytes(link)
    link_secret = shared_secret(link, b64_decode(v["temp_key"]))
    broker_secret = shared_secret(temp, link_q)
    return [
        ("link public key", b64url_encode(link_q), v["link_q"]),
        ("dsId", make_dsid(v["link_name"], link_q), v["link_dsid"]),
        ("broker temp key", b64url_encode(public_bytes(temp)), v["temp_key"]),
        ("secret (link side)", link_secret.hex(), v["secret_hex"]),
        ("secret (broker side)", broker_secret.hex(), v["secret_hex"]),
        ("auth", make_auth(v["salt"], link_secret), v["auth"]),
        ("token hash", token_hash(v["token_dsid"], v["token"]), v["token_hash"]),
    ]


def selftest():
    ok = True
    for what, got, want in vector_results():
        if got != want:
            ok = False
            print("FAIL %s: got %s, want %s" % (what, got, want))
        else:
            print("ok   %s" % what)
    return ok


if __name__ == "__main__":
    if sys.argv[1:] == ["--selftest"]:
        sys.exit(0 if selftest() else 1)
    print("usage: dsa_keys.py --selftest", file=sys.stderr)
    sys.exit(2)
