"""P-256 key files in the layout the developer portal hands out.

The portal's .p8 file is PKCS#8 whose inner SEC 1 structure keeps the [0]
curve parameters and the [1] public key. OpenSSL's own PKCS#8 writer drops the
parameters, and vouchctl's key reader expects the portal layout, so fixtures
are built here from the SEC 1 form.

    python3 portal_key.py OUT.p8      writes a new key file
"""
import base64
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

# AlgorithmIdentifier: id-ecPublicKey, prime256v1.
_ALGORITHM = bytes.fromhex("301306072a8648ce3d020106082a8648ce3d030107")


def _der_length(n: int) -> bytes:
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def portal_pem(key: ec.EllipticCurvePrivateKey) -> bytes:
    sec1 = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                             serialization.NoEncryption())
    content = b"\x02\x01\x00" + _ALGORITHM + b"\x04" + _der_length(len(sec1)) + sec1
    der = b"\x30" + _der_length(len(content)) + content
    body = base64.b64encode(der).decode()
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    return ("-----BEGIN PRIVATE KEY-----\n" + "\n".join(lines) + "\n-----END PRIVATE KEY-----\n").encode()


def new_key() -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(ec.SECP256R1())


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(portal_pem(new_key()))
