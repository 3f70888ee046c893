# find_package(VexaroPluginSDK) gives the target vexaro::plugin_sdk: link a
# plugin with it. Nothing else is needed.
include("${CMAKE_CURRENT_LIST_DIR}/VexaroPluginSDKTargets.cmake")
