"""A system property area as bionic's writer lays it out, for a guest's
/dev/__properties__: empty for the system test (4.4's C library will not
start without one), and a device's properties (harness/device.py)."""

import struct

# bionic's property area (system_properties/prop_area.cpp), as every
# release from 4.4 reads it from a single file /dev/__properties__: a
# header, then a trie of names split at each dot, whose siblings form a
# binary tree ordered by length and then by bytes.
PROP_AREA_MAGIC, PROP_AREA_VERSION = 0x504F5250, 0xFC6ED0AB
PROP_AREA_SIZE = 128 * 1024
PROP_VALUE_MAX = 92
HEADER = struct.Struct("<IIII28I")
NODE = struct.Struct("<IIIII")  # namelen, prop, left, right, children
SERIAL = struct.Struct("<I")


def align(size):
    return (size + 3) & ~3


class PropertyArea:
    """The area's data, built as bionic's writer builds it; offsets are
    from the start of the data, the root node at 0."""

    def __init__(self):
        self.data = bytearray(NODE.size)
        # The "dirty backup area" that 9 on keep after the root; older
        # readers never look there.
        self.data += bytes(align(PROP_VALUE_MAX))

    def allocate(self, image):
        at = len(self.data)
        self.data += image + bytes(align(len(image)) - len(image))
        return at

    def field(self, node, index, value=None):
        """Field `index` of the node at `node` (1 prop, 2 left, 3 right,
        4 children), set to `value` when given."""
        at = node + 4 * index
        if value is not None:
            self.data[at:at + 4] = SERIAL.pack(value)
        return SERIAL.unpack_from(self.data, at)[0]

    def child(self, parent, name):
        """The node `name` among the children of `parent`, made where it
        is missing: down the siblings' tree from the parent's children
        field, to the node or to the empty field where it belongs."""
        encoded = name.encode()
        node, index = parent, 4
        while True:
            current = self.field(node, index)
            if not current:
                made = self.new_node(encoded)
                self.field(node, index, made)
                return made
            length, = SERIAL.unpack_from(self.data, current)
            other = bytes(self.data[current + NODE.size:current + NODE.size + length])
            order = (len(encoded) > length) - (len(encoded) < length) or (
                (encoded > other) - (encoded < other))
            if order == 0:
                return current
            node, index = current, 2 if order < 0 else 3

    def new_node(self, name):
        return self.allocate(NODE.pack(len(name), 0, 0, 0, 0) + name + b"\0")

    def add(self, name, value):
        encoded = value.encode()
        if len(encoded) >= PROP_VALUE_MAX:
            raise ValueError(f"{name}: a value of {len(encoded)} bytes, over "
                             f"{PROP_VALUE_MAX - 1}")
        node = 0
        for part in name.split("."):
            node = self.child(node, part)
        info = SERIAL.pack(len(encoded) << 24) + encoded.ljust(PROP_VALUE_MAX, b"\0")
        self.field(node, 1, self.allocate(info + name.encode() + b"\0"))

    def image(self):
        header = HEADER.pack(len(self.data), 0, PROP_AREA_MAGIC, PROP_AREA_VERSION,
                             *([0] * 28))
        whole = header + bytes(self.data)
        if len(whole) > PROP_AREA_SIZE:
            raise ValueError(f"the properties take {len(whole)} bytes, over {PROP_AREA_SIZE}")
        return whole.ljust(PROP_AREA_SIZE, b"\0")


def property_area(properties):
    """The file /dev/__properties__ that holds `properties` (name: value);
    values too long for the area are left out, as a device keeps only its
    read-only ones apart, and returned by name."""
    area, left_out = PropertyArea(), []
    for name, value in properties.items():
        try:
            area.add(name, value)
        except ValueError:
            left_out.append(name)
    return area.image(), left_out
