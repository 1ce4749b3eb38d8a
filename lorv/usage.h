// The usage text that lorv prints when run without arguments.
#pragma once

// Holds the help that main writes to standard output with fputs when no argument is given, so a
// percent sign in it needs no escaping. The raw string ends only at its closing parenthesis
// followed by the usage delimiter, so quotes and parentheses may stand in the text, and each line
// break is printed as it is. Where the quoted part and the closing notes differ, the notes match
// the code: deleteinput starts at 0, so files are kept. Of s only the lowest bit counts here: -s3
// reports restored files, -s2 does not. The switches marked vusk only, m and w, are unknown to
// applyswitch and end the run.
inline const char usagetext[] = R"usage(Switches:
Kn use a block size of 1000n
  space (1000 n + 65000) sizeof long + n bytes (default 200,000)
kn keep the original file if n=0 otherwise delete if no errors
  default n=1 i.e. delete
sn n=0 no printing
  if n an odd multiple of
  1 : print compression data and files, or files expanded
  2 : print extra information
    prints when block size has to be reduced due to slow sorting
    prints when block size reduced to allow a long prefix
    for zero strings in ecess of 1000.
    prints millibits for,tables, selectors,number of iterations after
    first sweep, number of groups used, and size of groups.
  4 : self followed by final selection frequencies, and GAIN followed
    by iteration gain in millibits, followed by the number of bits
    used for the character coding last time and this time.
  8 : prints all the selections after the last iteration.
    Advisable only for small files. default n=1
mn vusk only
  n=d1 d2 d3, three decimals.
  d1 0-7 gives extra tables used
  d2 0-3 gives size of groups, 25, 50, 100 or 200
  d3 limits the number of repeat scans 0-9 if no convergence
  default n=0, i.e. single table.
wn vusk only
  n is the work limit for the sorting routine. It measures
  the work done in in sort comparisons excess of DEPTH characters deep.
  The DEPTH macro may be adjusted before compilation
  default 40,000,000
en n is the error limit. When errors are detected, the next
  file may be tried, until the limit is reached.
  default n=1
The file name is extended by . when compressed. The file to be expanded
must end its name with a .
---
The above was from vusk3.ps.
In addition to miscellanous fixes I made the following changes: 
 * quick hack to allow >8MB blocks for lorv (now needs 5n for >16MB)
 * 'vusk foo' outputs 'foo.vusk' instead of 'foo.'
 * added -Mn which works like -Kn * 1000
 * -k0 is default (keep files)
 * -w0 is a special hack for disabling the work limit (for max comp.)
Note that lorv needs -Kn/-Mn switch like vusk.
)usage";
