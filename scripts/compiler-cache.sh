# Sourced by the scripts that build for testing. Sets cache_args, the CMake
# arguments that put ccache in front of the compilers when it is installed,
# so that a second run, or a fresh clone elsewhere, compiles only what
# changed. Paths under the clone are hashed relative to it. The release
# builds never use it: their check is that two real compilations agree.
# TAVRIN_NO_CCACHE=1 turns it off.
cache_args=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [ -z "${TAVRIN_NO_CCACHE:-}" ] && command -v ccache >/dev/null; then
  CCACHE_BASEDIR=$(pwd -P)
  export CCACHE_BASEDIR CCACHE_NOHASHDIR=true
  cache_args=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
