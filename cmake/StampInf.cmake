# Stamps an installation file's DriverVer as the kit's stampinf does: the build date and the
# version, written into the [Version] section in place of the source's placeholder. Usage:
#   cmake -DSOURCE=in.inf -DOUTPUT=out.inf -DVERSION=w.x.y.z -P StampInf.cmake
# The date is taken in UTC: the catalogue tool reads DriverVer as a UTC date and refuses a date
# that is still tomorrow there.
string(TIMESTAMP date "%m/%d/%Y" UTC)
file(READ ${SOURCE} text)
string(REGEX MATCHALL "\n[ \t]*DriverVer[ \t]*=" found "${text}")
list(LENGTH found count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${SOURCE}: expected one DriverVer line, found ${count}")
endif()
string(REGEX REPLACE "\n[ \t]*DriverVer[ \t]*=[^\n]*" "\nDriverVer   = ${date},${VERSION}" text "${text}")
file(WRITE ${OUTPUT} "${text}")
