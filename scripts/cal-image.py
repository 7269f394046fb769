#!/usr/bin/env python3
"""Lists the block headers a configuration-area flash image holds.

    scripts/cal-image.py IMAGE ERASE_SIZE [PAGE_SIZE]

For each erase block of the image (a whole partition, as fuzz_cal_area's
KS_FUZZ_DUMP writes it), every position holding the header magic: its
offset in the erase block, version, flags, name, data length, and whether
the header and the data check. Erased stretches are left out; bytes that
are neither a header nor erased are not walked (a damaged header shows as
a position whose header does not check). Bad erase blocks are not known
to the image: the areas start at the first good one.
"""
import struct
import sys
import zlib

MAGIC = 0x466E6F43
HEADER = 36


def crc(data):
    # The area's CRC-32: reflected, initial value 0, no final inversion.
    return zlib.crc32(data, 0xFFFFFFFF) ^ 0xFFFFFFFF


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    image = open(sys.argv[1], 'rb').read()
    erase = int(sys.argv[2], 0)
    page = int(sys.argv[3], 0) if len(sys.argv) == 4 else 0
    for start in range(0, len(image), erase):
        block = image[start:start + erase]
        if block == b'\xff' * len(block):
            print(f'erase block at 0x{start:x}: erased')
            continue
        print(f'erase block at 0x{start:x}:')
        a = 0
        while a + HEADER <= len(block):
            h = block[a:a + HEADER]
            if struct.unpack_from('<I', h)[0] != MAGIC:
                a += 4
                continue
            _, _, version, flags = struct.unpack_from('<IBBH', h)
            name = h[8:24].split(b'\0')[0].decode('latin-1')
            length, data_crc, hdr_crc = struct.unpack_from('<III', h, 24)
            header_ok = crc(h[:32]) == hdr_crc
            data = block[a + HEADER:a + HEADER + length]
            data_ok = header_ok and len(data) == length and crc(data) == data_crc
            where = f' page {a // page}' if page else ''
            print(f'  0x{a:05x}{where}: {name!r} v{version} flags 0x{flags:x} '
                  f'length {length} header {"ok" if header_ok else "BAD"} '
                  f'data {"ok" if data_ok else "BAD"}')
            a += (HEADER + length + 3) // 4 * 4 if header_ok else 4


if __name__ == '__main__':
    main()
