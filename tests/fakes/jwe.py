"""Opens compact JWE tokens with symmetric keys (RFC 7516, RFC 7518), written apart from
the library on the `cryptography` primitives, so tests check tokens independently."""

from __future__ import annotations

import base64
import hashlib
import hmac
import json

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import aes_key_unwrap
from cryptography.hazmat.primitives.padding import PKCS7

CBC_HASHES = {"A128CBC-HS256": hashlib.sha256, "A192CBC-HS384": hashlib.sha384, "A256CBC-HS512": hashlib.sha512}


def b64decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def decrypt(token: str, key: bytes) -> tuple[str, bytes]:
    """The protected header's JSON text and the plaintext of `token`."""
    header_b64, wrapped_b64, iv_b64, ciphertext_b64, tag_b64 = token.split(".")
    header_text = b64decode(header_b64).decode()
    header = json.loads(header_text)
    alg, enc = header["alg"], header["enc"]
    wrapped, iv, ciphertext, tag = (b64decode(p) for p in (wrapped_b64, iv_b64, ciphertext_b64, tag_b64))

    if alg == "dir":
        assert wrapped == b""
        cek = key
    elif alg.endswith("GCMKW"):
        cek = AESGCM(key).decrypt(b64decode(header["iv"]), wrapped + b64decode(header["tag"]), None)
    else:
        cek = aes_key_unwrap(key, wrapped)

    aad = header_b64.encode()
    if enc in CBC_HASHES:
        half = len(cek) // 2
        mac_key, enc_key = cek[:half], cek[half:]
        mac = hmac.new(mac_key, aad + iv + ciphertext + (len(aad) * 8).to_bytes(8, "big"), CBC_HASHES[enc]).digest()
        assert hmac.compare_digest(mac[:half], tag), "authentication tag mismatch"
        decryptor = Cipher(algorithms.AES(enc_key), modes.CBC(iv)).decryptor()
        padded = decryptor.update(ciphertext) + decryptor.finalize()
        unpadder = PKCS7(128).unpadder()
        return header_text, unpadder.update(padded) + unpadder.finalize()
    return header_text, AESGCM(cek).decrypt(iv, ciphertext + tag, aad)
