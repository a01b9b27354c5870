"""One reading of the ELF files of every NDK ABI, for every rule that the
harness applies to them: the dynamic-section edit, the loader audit, the
16 KB audit and the system test's choices. It reads what a loader reads:
the file header, the program headers and the dynamic section up to its
first DT_NULL, plus the ARM attributes section for a C library's CPU."""

import collections
import functools
import struct

PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_TLS = 1, 2, 3, 7
PT_GNU_RELRO = 0x6474E552
PF_W = 2
DT_NULL, DT_NEEDED, DT_STRTAB = 0, 1, 5

# The ABIs, by ELF class and machine: the NDK's name, the machine as
# llvm-readelf names it (the audit's messages use those), the linker and the
# relocation type that its linkers read.
Abi = collections.namedtuple("Abi", "name elf_class machine machine_name linker relocation")
ABIS = [
    Abi("armeabi-v7a", 1, 40, "ARM", "/system/bin/linker", "REL"),
    Abi("arm64-v8a", 2, 183, "AArch64", "/system/bin/linker64", "RELA"),
    Abi("x86", 1, 3, "Intel 80386", "/system/bin/linker", "REL"),
    Abi("x86_64", 2, 62, "Advanced Micro Devices X86-64", "/system/bin/linker64", "RELA"),
]
ABI_NAMES = {abi.name: abi for abi in ABIS}

# Where ELF32 and ELF64 keep what is read here: the header's size, e_phoff,
# e_shoff, where e_phentsize starts, a program header's fields (p_type,
# p_flags, p_offset, p_vaddr, p_filesz, p_memsz, p_align by index in the
# struct), a section header, a dynamic entry.
Layout = collections.namedtuple("Layout", "header phoff shoff phentsize_at program_header "
                                "fields section_header entry")
LAYOUTS = {
    1: Layout(52, ("<I", 28), ("<I", 32), 42, "<IIIIIIII", (0, 6, 1, 2, 4, 5, 7),
              "<IIIIIIIIII", "<II"),
    2: Layout(64, ("<Q", 32), ("<Q", 40), 54, "<IIQQQQQQ", (0, 1, 2, 3, 5, 6, 7),
              "<IIQQQQIIQQ", "<QQ"),
}

Segment = collections.namedtuple("Segment", "type flags offset vaddr filesz memsz align")


class NotElf(Exception):
    """A file that is no ELF file of an NDK ABI, with the reason."""


class Elf:
    """An ELF file of an NDK ABI, read from `image` (bytes). Raises NotElf
    with the reason on anything else, or on a file cut short."""

    def __init__(self, image):
        self.image = image
        if image[:4] != b"\x7fELF":
            raise NotElf("not an ELF file")
        if len(image) < 20:
            raise NotElf("truncated: the ELF header is incomplete")
        if image[4] not in LAYOUTS:
            raise NotElf(f"not a 32-bit or 64-bit ELF file (class {image[4]})")
        if image[5] != 1:
            raise NotElf("not a little-endian ELF file")
        self.elf_class = image[4]
        self.layout = LAYOUTS[self.elf_class]
        if len(image) < self.layout.header:
            raise NotElf("truncated: the ELF header is incomplete")
        self.type, self.machine = struct.unpack_from("<HH", image, 16)
        self.abi = next((abi for abi in ABIS
                         if (abi.elf_class, abi.machine) == (self.elf_class, self.machine)), None)

    @classmethod
    def read(cls, path):
        with open(path, "rb") as file:
            return cls(file.read())

    @functools.cached_property
    def segments(self):
        """The program headers, read when first asked for: a file of
        another type or machine is named for that first."""
        layout, image = self.layout, self.image
        phoff, = struct.unpack_from(layout.phoff[0], image, layout.phoff[1])
        phentsize, phnum = struct.unpack_from("<HH", image, layout.phentsize_at)
        if phnum and phentsize < struct.calcsize(layout.program_header):
            raise NotElf(f"malformed: program headers of {phentsize} bytes")
        if phoff + phnum * phentsize > len(image):
            raise NotElf("truncated: the program headers end past the file")
        segments = []
        for index in range(phnum):
            fields = struct.unpack_from(layout.program_header, image, phoff + index * phentsize)
            segments.append(Segment(*(fields[at] for at in layout.fields)))
        return segments

    def segment(self, kind):
        return next((segment for segment in self.segments if segment.type == kind), None)

    def dynamic_section(self):
        """File offset and size of PT_DYNAMIC."""
        dynamic = self.segment(PT_DYNAMIC)
        if dynamic is None:
            raise NotElf("no PT_DYNAMIC: not dynamically linked")
        if dynamic.offset + dynamic.filesz > len(self.image):
            raise NotElf("truncated: PT_DYNAMIC ends past the file")
        return dynamic.offset, dynamic.filesz

    def slots(self):
        """Every (tag, value) of PT_DYNAMIC, DT_NULL ones too."""
        offset, size = self.dynamic_section()
        form = self.layout.entry
        width = struct.calcsize(form)
        return [struct.unpack_from(form, self.image, at)
                for at in range(offset, offset + size - width + 1, width)]

    def dynamic(self):
        """The entries a loader reads: up to the first DT_NULL."""
        entries = []
        for tag, value in self.slots():
            if tag == DT_NULL:
                break
            entries.append((tag, value))
        return entries

    def file_offset(self, address):
        for segment in self.segments:
            end = segment.vaddr + segment.filesz
            if segment.type == PT_LOAD and segment.vaddr <= address < end:
                return address - segment.vaddr + segment.offset
        return None

    def string(self, address):
        """The NUL-terminated string at the virtual `address`."""
        at = self.file_offset(address)
        if at is None:
            return ""
        end = self.image.find(b"\0", at)
        return self.image[at:end if end >= 0 else len(self.image)].decode("latin-1")

    def needed(self):
        entries = self.dynamic()
        strtab = next((value for tag, value in entries if tag == DT_STRTAB), None)
        if strtab is None:
            return []
        return [self.string(strtab + value) for tag, value in entries if tag == DT_NEEDED]

    def interpreter(self):
        interp = self.segment(PT_INTERP)
        if interp is None:
            return None
        return self.image[interp.offset:interp.offset + interp.filesz].rstrip(b"\0").decode(
            "latin-1")

    def arm_cpu_arch(self):
        """Tag_CPU_arch of the ARM attributes section (14 and up: ARMv8),
        or None."""
        layout, image = self.layout, self.image
        shoff, = struct.unpack_from(layout.shoff[0], image, layout.shoff[1])
        shentsize, shnum = struct.unpack_from("<HH", image, layout.phentsize_at + 4)
        for index in range(shnum):
            at = shoff + index * shentsize
            if at + shentsize > len(image):
                return None
            header = struct.unpack_from(layout.section_header, image, at)
            if header[1] == 0x70000003:  # SHT_ARM_ATTRIBUTES
                return _cpu_arch(image[header[4]:header[4] + header[5]])
        return None


def _uleb(data, at):
    value = shift = 0
    while at < len(data):
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            break
    return value, at


def _cpu_arch(section):
    """Tag_CPU_arch (6) from the "aeabi" file attributes of `section`."""
    if section[:1] != b"A":
        return None
    at = 1
    while at + 4 <= len(section):
        length, = struct.unpack_from("<I", section, at)
        end = at + length
        vendor_end = section.find(b"\0", at + 4)
        if section[at + 4:vendor_end] == b"aeabi":
            inner = vendor_end + 1
            while inner < end:
                kind, size = section[inner], struct.unpack_from("<I", section, inner + 1)[0]
                if kind == 1:  # Tag_File
                    return _file_cpu_arch(section[inner + 5:inner + size])
                inner += size
        at = end if length else len(section)
    return None


def _file_cpu_arch(data):
    at = 0
    while at < len(data):
        tag, at = _uleb(data, at)
        # Text-valued tags: 4, 5, 67 and odd ones above 32; 32 is both.
        if tag == 32:
            _, at = _uleb(data, at)
        if tag in (4, 5, 32, 67) or (tag > 32 and tag % 2):
            at = data.find(b"\0", at) + 1 or len(data)
            continue
        value, at = _uleb(data, at)
        if tag == 6:
            return value
    return None
