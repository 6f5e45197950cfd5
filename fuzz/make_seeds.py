#!/usr/bin/env python3
"""Writes the first inputs of the fuzz targets that came with the second
wave's parsers: valid messages and files as the devices, the kernel and the
project's tools produce them. Run from anywhere; it writes into
fuzz/corpus/<target>/seed-*. The inputs that fuzzing adds are kept beside
them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'seed-' + name), 'wb') as f:
        f.write(data)


def crc16_xmodem(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


# --- defect-pixel map --------------------------------------------------------
def dpc_code(t, d):
    return struct.pack('<H', (t << 11) | d)


def dpc_ctrl(c, e):
    return dpc_code(31, (c << 8) | e)


def dpc_section(count, codes):
    return b'GAINDESC' + struct.pack('<H', count) + codes + dpc_ctrl(7, 0)


def dpc_seeds():
    head = struct.pack('<BBHHHH', 0, 1, 0, 64, 0, 48)
    # One single pixel in row 0: the pixel and the terminator.
    put('dpc_map', 'single', head + dpc_section(2, dpc_ctrl(6, 0) + dpc_code(20, 3)))
    # A full 3x3 cluster five rows down, then a pixel past 2047 on a wide map.
    wide = struct.pack('<BBHHHH', 0, 2, 0, 4096, 0, 4200)
    sec1 = dpc_section(10, dpc_ctrl(6, 4) + dpc_code(3, 5))
    sec2 = dpc_section(3, dpc_ctrl(6, 9) + dpc_code(21, 7) + dpc_ctrl(5, 1) + dpc_code(22, 9))
    put('dpc_map', 'cluster-and-high-x', wide + sec1 + sec2)
    # Rows above 4095: the escape word before the first of them.
    tall = struct.pack('<BBHHHH', 0, 1, 0, 32, 0, 4400)
    put('dpc_map', 'escape', tall + dpc_section(3, dpc_ctrl(6, 255) + dpc_ctrl(6, 255) +
                                               dpc_ctrl(6, 255) + b''.join(dpc_ctrl(6, 255) for _ in range(13)) +
                                               dpc_ctrl(6, 20) + dpc_code(20, 1)))


# --- image-kernel amalgam ------------------------------------------------------
AMALGAM_SIZE = 72664
BASIC_SIZES = [2304, 16384, 1024, 768, 768, 512, 48, 256, 256, 256, 256, 10064, 12752,
               706, 706, 64, 64, 512, 256, 8720, 3072, 3072]
ADV_SIZES = [8720, 512, 256, 2304, 16384, 1024, 768, 768, 48, 256, 256, 256, 10064, 12752,
             256, 10064, 12752, 2304, 16384, 1024, 2304, 16384, 10064, 12752]


def amalgam(sizes, close_with_warp):
    img = bytearray(AMALGAM_SIZE)
    at = 128
    table = []
    count = 22 if close_with_warp else len(sizes)
    for s in sizes[:count]:
        table.append(at if at + s <= AMALGAM_SIZE else 0)
        at += s
    isocfg = at if at + 832 <= AMALGAM_SIZE else 128
    if close_with_warp:
        table += [AMALGAM_SIZE - 2 * 3072, AMALGAM_SIZE - 3072]
    struct.pack_into('<IBBHI', img, 0, 1, 0, 0, 0, isocfg)
    struct.pack_into('<24I', img, 12, *table)
    for i in range(128, AMALGAM_SIZE, 7):
        img[i] = (i * 31) & 0xFF
    return bytes(img)


def amalgam_seeds():
    basic = amalgam(BASIC_SIZES, True)
    put('ik_amalgam', 'basic', b'\x00' + basic)
    put('ik_amalgam', 'advanced', b'\x01' + amalgam(ADV_SIZES, False))
    put('ik_amalgam', 'adv-main-part', b'\x02' + basic[:676])
    put('ik_amalgam', 'mctf-block', b'\x03' + basic[22960:22960 + 10064])
    put('ik_amalgam', 'final-sharpen-block', b'\x04' + basic[33024:33024 + 12752])


# --- camera library netlink ----------------------------------------------------
def nl(command, status=0, origin=1, response=0):
    header = struct.pack('<IHHII', 528, 0, 0, 0, 0)
    payload = struct.pack('<IIIBBBB', 0, 0, command, status, 0, origin, response)
    return header + payload + bytes(512 - len(payload))


def netlink_seeds():
    sep = b'NLMSG'
    put('cl_netlink', 'prepare-start-stop',
        sep.join([nl(0x18020002), nl(0x18020000), nl(0x18020001)]))
    put('cl_netlink', 'dptz-warp-unknown', sep.join([nl(0x18020003), nl(0x18020004), nl(0x18020009)]))
    put('cl_netlink', 'responses', sep.join([nl(0, 0, 0, 1), nl(1, 1, 0, 1), nl(0, 1, 0, 1), nl(7, 0, 0, 1)]))
    put('cl_netlink', 'both-flags', nl(0x18020000, 0, 1, 1))


# --- serial thermal lens ---------------------------------------------------------
ANSWER_PAYLOAD = {0x01: 32, 0x02: 4, 0x10: 20, 0x11: 4, 0x20: 4, 0x21: 4, 0x30: 4, 0x31: 4,
                  0x80: 4, 0x81: 8, 0x82: 12, 0x83: 4, 0xFF: 4}


def tl_step(ms):
    out = b''
    while ms > 0:
        n = min(32, (ms + 9) // 10)
        out += bytes([((n - 1) << 3) | 2])
        ms -= n * 10
    return out


def tl_answer(code, rest=None):
    n = ANSWER_PAYLOAD[code] - 1
    rest = (rest or b'') + bytes(n)
    return b'\x00' + rest[:n]


def tl_start():
    # The wake-up, the acknowledgement, then the four start-up messages in the
    # order they go out, each answered as the lens firmware 1.4 does.
    out = b'\x03' + tl_step(100)
    version = bytearray(31)
    version[29], version[30] = 1, 4
    for code, rest in ((0x83, None), (0x01, bytes(version)), (0x82, None), (0x80, None)):
        out += tl_step(50) + tl_answer(code, rest) + tl_step(50)
    return out


def thermal_seeds():
    put('thermal_lens', 'start-up', tl_start())
    status = struct.pack('<HHHHHHH', 0, 20000, 0, 0, 24000, 0, 0) + struct.pack('<HH', 1344, 1300)
    moves = (b'\x04' + struct.pack('<H', 20000) + tl_step(50) + tl_answer(0x21) + tl_step(50) +
             b'\x1d' + struct.pack('<H', 40000) + tl_step(50) + tl_answer(0x20) + tl_step(50) +
             b'\x06' + tl_step(50) + tl_answer(0x31) + tl_step(50) + tl_step(50) + tl_answer(0x10, status) +
             tl_step(50) + b'\x07')
    put('thermal_lens', 'moves-and-stop', tl_start() + moves)
    periodic = tl_step(15000) + tl_step(50) + tl_answer(0x10, status) + tl_step(50) + tl_step(45000) + \
        tl_step(50) + tl_answer(0x11, b'\x33\x03') + tl_step(50) + b'\x07'
    put('thermal_lens', 'status-requests', tl_start() + periodic)
    # A silent lens, then one whose answer breaks off and resumes garbled.
    put('thermal_lens', 'silent', tl_step(400) + tl_step(3200))
    put('thermal_lens', 'garbled', tl_start() + b'\x04' + struct.pack('<H', 30000) + tl_step(50) +
        b'\x19\x0f\x05\x00\x00' + tl_step(50) + b'\x01\xf0\x01\x0f' + tl_step(500))


# --- D-Bus .Properties --------------------------------------------------------------
TYPES = ["i", "u", "b", "d", "s", "y", "n", "q", "x", "t", "ay", "as", "ai",
         "o", "g", "v", "(ii)", "a{sv}", "h", "(s)", "ad"]


def db_name(name):
    return b'\xff' + bytes([len(name)]) + name.encode()


def db_value(type_, data):
    return bytes([TYPES.index(type_), len(data)]) + data


def db_call(call, obj, interface, items):
    return bytes([call | (obj << 3), interface, len(items)]) + b''.join(items)


def dbus_seeds():
    names = [db_name(n) for n in ('AutoFocus', 'FocusPosition', 'WDR', 'IrCutFilter',
                                  'ZoomPosition', 'Sharpening', 'ExposureValue', 'Snr')]
    for call, label in ((0, 'get'), (2, 'defaults'), (3, 'restore'), (4, 'ranges')):
        put('dbus_properties', label, db_call(call, 0, 0, names) + db_call(call, 0, 1, names[:3]) +
            db_call(call, 1, 6, [bytes([i]) for i in range(8)]))
    pairs = [db_name('Brightness') + db_value('i', struct.pack('<i', 70)),
             db_name('Exposure') + db_value('s', b'flickerfree50\0'),
             db_name('ExposureValue') + db_value('i', struct.pack('<i', 1000)),
             db_name('FocusWindow0') + db_value('s', b'0,0:1,0:0,1:1,1\0'),
             db_name('IrisApertureOpen') + db_value('d', struct.pack('<d', 1.4)),
             db_name('VistradPause') + db_value('b', b'\1')]
    put('dbus_properties', 'set', db_call(1, 0, 0, pairs) + db_call(0, 0, 0, names))
    odd = [db_name('Brightness') + db_value('s', b'seventy\0'),
           db_name('Exposure') + db_value('u', struct.pack('<I', 99)),
           db_name('FocusWindow0') + db_value('ay', b'abc'),
           db_name('Nothing') + db_value('v', b'\x01\0i')]
    put('dbus_properties', 'set-wrong-types', db_call(1, 0, 0, odd) + db_call(1, 1, 7, odd[:2]))


if __name__ == '__main__':
    dpc_seeds()
    amalgam_seeds()
    netlink_seeds()
    thermal_seeds()
    dbus_seeds()
