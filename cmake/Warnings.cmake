add_library(vorl_warnings INTERFACE)
# -Wshadow=local is GCC's; clang builds (scripts/fuzz) do without it.
target_compile_options(vorl_warnings INTERFACE -Wall -Wextra -Wnon-virtual-dtor
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(VORL_WERROR)
  target_compile_options(vorl_warnings INTERFACE -Werror)
endif()
