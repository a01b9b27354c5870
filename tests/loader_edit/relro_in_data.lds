/* A library laid out as older linkers laid out the NDK's C++ runtime: its
   RELRO and its writable data in one PT_LOAD, the RELRO padded to a 4 KB page
   only, so that on 16 KB pages the data shares the page that the linker makes
   read-only. Every segment is still 16 KB-aligned. */
PHDRS {
  text PT_LOAD FILEHDR PHDRS;
  data PT_LOAD;
  dynamic PT_DYNAMIC;
  relro PT_GNU_RELRO;
}
SECTIONS {
  . = SIZEOF_HEADERS;
  .dynsym : { *(.dynsym) } :text
  .dynstr : { *(.dynstr) } :text
  .hash : { *(.hash) } :text
  .gnu.hash : { *(.gnu.hash) } :text
  .gnu.version : { *(.gnu.version) } :text
  .gnu.version_d : { *(.gnu.version_d) } :text
  .gnu.version_r : { *(.gnu.version_r) } :text
  .rela.dyn : { *(.rela.dyn) } :text
  .rela.plt : { *(.rela.plt) } :text
  .rodata : { *(.rodata*) } :text
  .text : { *(.text*) } :text
  .plt : { *(.plt) } :text
  . = ALIGN(0x4000) + (. & 0x3fff);
  .data.rel.ro : { *(.data.rel.ro*) } :data :relro
  .dynamic : { *(.dynamic) } :data :dynamic :relro
  .got : { *(.got) } :data :relro
  .got.plt : { *(.got.plt) } :data :relro
  . = ALIGN(0x1000);
  .data : { *(.data*) } :data
  .bss : { *(.bss*) } :data
}
