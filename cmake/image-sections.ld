/* The FPU code buffers are written and then run at the same address, so
   their pages are writable and executable: they get a segment of their own,
   after .bss, and the data segment stays non-executable. The image's link
   turns off the linker's warning about that one RWX segment. */
SECTIONS
{
  .fpucode ALIGN(CONSTANT(MAXPAGESIZE)) : { *(.fpucode) }
}
INSERT AFTER .bss;
