# testdata/webmail/hostile_zip.py - archives a hostile page may upload
#
#   hostile_zip.py slip|two|link|bomb|inflate OUT
# inflate: a truthful archive of about 255 KB whose one member is 250 MiB of zeros.
import sys, zipfile, struct
kind, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    if kind == "inflate":
        with z.open("big.txt", "w", force_zip64=True) as member:
            piece = bytes(1 << 20)
            for _ in range(250):
                member.write(piece)
    elif kind == "slip":
        z.writestr("../../escaped.txt", "x" * 2000)
    elif kind == "two":
        z.writestr("one.txt", "1" * 2000)
        z.writestr("two.txt", "2" * 2000)
    elif kind == "link":
        info = zipfile.ZipInfo("link.txt")
        info.external_attr = (0o120777 << 16)
        info.create_system = 3
        z.writestr(info, "/etc/passwd")
    elif kind == "bomb":
        z.writestr("bomb.txt", "x" * 2000)
if kind == "bomb":
    data = bytearray(open(out, "rb").read())
    # declare an uncompressed size far over any cap in both headers
    local = data.find(b"PK\x03\x04")
    struct.pack_into("<I", data, local + 22, 0xFFFFFFF0)
    central = data.find(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 0xFFFFFFF0)
    open(out, "wb").write(bytes(data))
