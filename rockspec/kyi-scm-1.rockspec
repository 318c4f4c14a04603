-- kyi built and installed by luarocks through the project's CMake build, from the
-- checkout it is run in:
--
--   luarocks --lua-version 5.2 make rockspec/kyi-scm-1.rockspec
--
-- installs kyi.so into the tree's C module directory (and kyi/export.lua into its Lua
-- module directory), built for the Lua of that tree
-- (5.1, LuaJIT, 5.2, 5.3 or 5.4: the one whose headers luarocks uses). Add
-- KYI_INSTALL_SIM=ON to install the simulated engine (libkyi.so) and its steering
-- module kyisim.so beside it, for a tree in which agent scripts are tested without a
-- driver; never in a tree that holds the real engine library.
rockspec_format = "3.0"
package = "kyi"
version = "scm-1"

source = {
  url = "git+file:///kyi",     -- luarocks make builds the local checkout instead
}

description = {
  summary = "Lua module through which agent scripts drive the packet-filtering engine",
  detailed = [[
kyi.so turns Lua values into the calls and byte records of the engine library
libkyi.so and its records back into Lua values. The engine library is looked for beside
kyi.so. A simulated engine can be installed with it for testing scripts without a driver.
]],
}

supported_platforms = { "linux" }

dependencies = {
  "lua >= 5.1, < 5.5",
}

build = {
  type = "cmake",
  variables = {
    CMAKE_INSTALL_PREFIX = "$(PREFIX)",
    KYI_INSTALL_CMOD = "$(LIBDIR)",
    KYI_INSTALL_LMOD = "$(LUADIR)",
    KYI_LUA_INCDIR = "$(LUA_INCDIR)",
    KYI_INSTALL_SIM = "$(KYI_INSTALL_SIM)",
    KYI_TESTS = "OFF",
  },
}
