"""Small files of known kinds, shared by the attachment tests."""
import struct

PNG = b"\x89PNG\r\n\x1a\n" + struct.pack(">I", 13) + b"IHDR" + b"\0\0\0\1\0\0\0\1\x08\x02\0\0\0" + b"\0" * 4
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00" + b"\xff\xd9"
PDF = b"%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R >>\n%%EOF\n"
WAV = (b"RIFF" + struct.pack("<I", 36) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 8000, 8000, 1, 8)
       + b"data" + struct.pack("<I", 0))
MP4 = struct.pack(">I", 24) + b"ftypmp42" + b"\0\0\0\0" + b"mp42isom" + struct.pack(">I", 8) + b"free"
TEXT = b"Plain words, nothing more.\nA second line.\n"
