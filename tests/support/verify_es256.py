"""Checks a compact ES256 token independently of vouchctl.

Usage: verify_es256.py TOKEN_FILE KEY_PEM
Decodes the three segments, converts the raw r||s signature to DER and
verifies it with the public part of the key through `cryptography`. Prints
the decoded header and claims as JSON on success; exits 1 with a reason
otherwise.
"""
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64url_decode(segment: str) -> bytes:
    if any(c in segment for c in "=+/"):
        raise ValueError("segment is not unpadded URL-safe Base64: " + segment)
    return base64.urlsafe_b64decode(segment + "=" * (-len(segment) % 4))


def main() -> int:
    token = open(sys.argv[1]).read().strip()
    key = serialization.load_pem_private_key(open(sys.argv[2], "rb").read(), password=None)
    parts = token.split(".")
    if len(parts) != 3:
        print("token has %d segments" % len(parts))
        return 1
    header_text = b64url_decode(parts[0]).decode()
    claims_text = b64url_decode(parts[1]).decode()
    signature = b64url_decode(parts[2])
    if len(signature) != 64:
        print("signature is %d bytes" % len(signature))
        return 1
    r = int.from_bytes(signature[:32], "big")
    s = int.from_bytes(signature[32:], "big")
    try:
        key.public_key().verify(encode_dss_signature(r, s), (parts[0] + "." + parts[1]).encode(),
                                ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        print("signature does not verify")
        return 1
    print(json.dumps({"header": header_text, "claims": claims_text}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
