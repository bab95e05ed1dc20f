# Generation of ROS 2 interface packages.
#
# kavro_interface_package(<pkg> [SOURCE_DIR <dir>] [DEPENDENCIES <pkg>...]) turns
# the .msg, .srv, .action and .idl files in ros2/interfaces/<pkg>/{msg,srv,action}
# (or <dir>/{msg,srv,action}) into the three shared libraries a ROS 2
# installation has for a package, under the same names:
#
#   lib<pkg>__rosidl_generator_c.so                 structures, __init/__fini, sequences
#   lib<pkg>__rosidl_typesupport_introspection_c.so member tables and their handle getters
#   lib<pkg>__rosidl_typesupport_c.so               handle getters that hand out the
#                                                   introspection handle
#
# Without a ROS 2 installation the first two come from Debian's rosidl
# generators, called directly (no ament), and the third from a small generator
# of our own in this file. Dependencies are other packages' targets of the same
# build tree. Every library carries RUNPATH $ORIGIN, so a dlopen by bare file
# name through an executable's run path also finds the package libraries it
# depends on. Only the generated API and the handle getters are exported.
#
# With a ROS 2 installation (KAVRO_HAVE_ROS2) nothing is generated here:
# kavro_installed_interface_package() finds the installed packages instead.
#
# Targets of every package are collected in the global property
# KAVRO_INTERFACE_TARGETS; kavro_interfaces_aggregate() makes the custom target
# kavro_interfaces depend on all of them.

include_guard(GLOBAL)

set(KAVRO_ROSIDL_PYTHON /usr/bin/python3 CACHE FILEPATH
    "Python interpreter that has Debian's rosidl modules (rosidl_adapter, rosidl_generator_c, ...)")
set(KAVRO_ROSIDL_LIBEXEC /usr/libexec/rosidl CACHE PATH "Folder of Debian's rosidl generator scripts")
set(KAVRO_ROSIDL_GENERATOR_C_TEMPLATES /usr/share/rosidl_generator_c/resource CACHE PATH
    "Templates of rosidl_generator_c")
set(KAVRO_ROSIDL_INTROSPECTION_C_TEMPLATES /usr/share/rosidl_typesupport_introspection_c/resource
    CACHE PATH "Templates of rosidl_typesupport_introspection_c")

# Run path for executables that dlopen interface libraries by bare name:
# <build>/lib (from <build>/bin), and with a ROS 2 installation also the
# installation's library folder, where the standard packages live.
set(kavro_interface_rpath "\$ORIGIN/../lib")
if(KAVRO_HAVE_ROS2 AND rcl_DIR)
  get_filename_component(kavro_ros2_lib "${rcl_DIR}/../../../lib" ABSOLUTE)
  list(APPEND kavro_interface_rpath "${kavro_ros2_lib}")
endif()
set(KAVRO_INTERFACE_RPATH "${kavro_interface_rpath}" CACHE INTERNAL
    "Run path of executables that open interface libraries by bare name")

set(KAVRO_INTERFACES_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}/../interfaces)
get_filename_component(KAVRO_INTERFACES_SOURCE_DIR ${KAVRO_INTERFACES_SOURCE_DIR} ABSOLUTE)

# rosidl's file name rule (UInt8MultiArray -> u_int8_multi_array, ColorRGBA -> color_rgba).
function(_kavro_snake_case str out)
  string(REGEX REPLACE "(.)([A-Z][a-z]+)" "\\1_\\2" value "${str}")
  string(REGEX REPLACE "([a-z0-9])([A-Z])" "\\1_\\2" value "${value}")
  string(TOLOWER "${value}" value)
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# JSON list of quoted strings.
function(_kavro_json_list out)
  set(items "")
  foreach(item ${ARGN})
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(kavro_interface_package pkg)
  cmake_parse_arguments(A "" "SOURCE_DIR" "DEPENDENCIES" ${ARGN})
  if(A_SOURCE_DIR)
    get_filename_component(src ${A_SOURCE_DIR} ABSOLUTE)
  else()
    set(src ${KAVRO_INTERFACES_SOURCE_DIR}/${pkg})
  endif()
  file(GLOB msg_files CONFIGURE_DEPENDS RELATIVE ${src} ${src}/msg/*.msg ${src}/msg/*.idl)
  file(GLOB srv_files CONFIGURE_DEPENDS RELATIVE ${src} ${src}/srv/*.srv ${src}/srv/*.idl)
  file(GLOB action_files CONFIGURE_DEPENDS RELATIVE ${src} ${src}/action/*.action
       ${src}/action/*.idl)
  list(SORT msg_files)
  list(SORT srv_files)
  list(SORT action_files)
  if(NOT msg_files AND NOT srv_files AND NOT action_files)
    message(FATAL_ERROR "kavro: interface package ${pkg} has no .msg, .srv, .action or .idl file "
                        "in ${src}")
  endif()
  # An action's messages and services are made of action_msgs' goal info,
  # status and cancel service, as rosidl_generate_interfaces adds them.
  set(deps ${A_DEPENDENCIES})
  if(action_files)
    list(APPEND deps builtin_interfaces unique_identifier_msgs action_msgs)
    list(REMOVE_DUPLICATES deps)
  endif()

  if(KAVRO_HAVE_ROS2)
    message(FATAL_ERROR "kavro: with a ROS 2 installation, ${pkg} is built by the installation's "
                        "rosidl as a package of its own; use kavro_installed_interface_package()")
  endif()

  set(out ${CMAKE_BINARY_DIR}/ros2/interfaces/${pkg})
  set(idl_root ${out}/idl)
  set(gen_c ${out}/gen_c)
  set(gen_ts ${out}/gen_introspection_c)

  # Names of the types: the interfaces converted to .idl, and the messages
  # (a service adds its _Request and _Response messages).
  set(non_idl_tuples "")
  set(idl_tuples "")
  set(idl_files "")
  set(copied_idl_sources "")
  set(copied_idl_outputs "")
  set(adapter_inputs "")
  set(messages "")
  set(services "")
  set(actions "")
  foreach(rel ${msg_files} ${srv_files} ${action_files})
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(name ${rel} NAME_WE)
    get_filename_component(ext ${rel} EXT)
    set(idl ${idl_root}/${pkg}/${dir}/${name}.idl)
    list(APPEND idl_files ${idl})
    list(APPEND idl_tuples "${idl_root}/${pkg}:${dir}/${name}.idl")
    if(ext STREQUAL ".idl")
      list(APPEND copied_idl_sources ${src}/${rel})
      list(APPEND copied_idl_outputs ${idl})
    else()
      list(APPEND non_idl_tuples "${src}:${rel}")
      list(APPEND adapter_inputs ${src}/${rel})
    endif()
    if(dir STREQUAL "msg")
      list(APPEND messages ${name})
    elseif(dir STREQUAL "srv")
      list(APPEND services ${name})
    else()
      list(APPEND actions ${name})
    endif()
  endforeach()

  # 1. .msg/.srv -> .idl (rosidl_adapter); .idl files are copied as they are.
  set(adapter_outputs ${idl_files})
  list(REMOVE_ITEM adapter_outputs ${copied_idl_outputs} "")
  set(commands "")
  if(non_idl_tuples)
    _kavro_json_list(tuples_json ${non_idl_tuples})
    file(CONFIGURE OUTPUT ${out}/adapter_args.json
         CONTENT "{\"package_name\": \"${pkg}\", \"non_idl_tuples\": ${tuples_json}}\n")
    list(APPEND commands
      COMMAND ${KAVRO_ROSIDL_PYTHON} -m rosidl_adapter --package-name ${pkg}
              --arguments-file ${out}/adapter_args.json --output-dir ${idl_root}/${pkg}
              --output-file ${out}/adapter_tuples.txt)
  endif()
  foreach(i RANGE 0 100000)
    list(LENGTH copied_idl_sources n)
    if(i GREATER_EQUAL n)
      break()
    endif()
    list(GET copied_idl_sources ${i} from)
    list(GET copied_idl_outputs ${i} to)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E copy_if_different ${from} ${to})
  endforeach()
  add_custom_command(
    OUTPUT ${idl_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${idl_root}/${pkg}/msg ${idl_root}/${pkg}/srv
            ${idl_root}/${pkg}/action
    ${commands}
    DEPENDS ${adapter_inputs} ${copied_idl_sources} ${out}/adapter_args.json
    COMMENT "rosidl_adapter: ${pkg}"
    VERBATIM)
  if(NOT non_idl_tuples)
    # No adapter run: the arguments file is only a dependency stamp.
    file(CONFIGURE OUTPUT ${out}/adapter_args.json CONTENT "{}\n")
  endif()

  # 2. Debian's C generator and introspection generator.
  _kavro_json_list(idl_tuples_json ${idl_tuples})
  _kavro_json_list(target_deps_json ${idl_files})
  foreach(gen generator_c typesupport_introspection_c)
    if(gen STREQUAL "generator_c")
      set(gen_out ${gen_c}/${pkg})
      set(templates ${KAVRO_ROSIDL_GENERATOR_C_TEMPLATES})
    else()
      set(gen_out ${gen_ts}/${pkg})
      set(templates ${KAVRO_ROSIDL_INTROSPECTION_C_TEMPLATES})
    endif()
    file(CONFIGURE OUTPUT ${out}/${gen}_args.json CONTENT
"{
  \"package_name\": \"${pkg}\",
  \"output_dir\": \"${gen_out}\",
  \"template_dir\": \"${templates}\",
  \"idl_tuples\": ${idl_tuples_json},
  \"target_dependencies\": ${target_deps_json}
}
")
  endforeach()

  set(c_outputs "")
  set(c_sources "")
  set(ts_outputs "")
  set(ts_sources "")
  foreach(rel ${msg_files} ${srv_files} ${action_files})
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(name ${rel} NAME_WE)
    _kavro_snake_case(${name} snake)
    set(c_base ${gen_c}/${pkg}/${dir})
    list(APPEND c_outputs ${c_base}/${snake}.h ${c_base}/detail/${snake}__functions.h
         ${c_base}/detail/${snake}__struct.h ${c_base}/detail/${snake}__type_support.h)
    list(APPEND c_sources ${c_base}/detail/${snake}__functions.c)
    set(ts_base ${gen_ts}/${pkg}/${dir})
    list(APPEND ts_outputs ${ts_base}/detail/${snake}__rosidl_typesupport_introspection_c.h)
    list(APPEND ts_sources ${ts_base}/detail/${snake}__type_support.c)
  endforeach()

  file(GLOB c_templates ${KAVRO_ROSIDL_GENERATOR_C_TEMPLATES}/*.em)
  file(GLOB ts_templates ${KAVRO_ROSIDL_INTROSPECTION_C_TEMPLATES}/*.em)
  add_custom_command(
    OUTPUT ${c_outputs} ${c_sources}
    COMMAND ${KAVRO_ROSIDL_PYTHON} ${KAVRO_ROSIDL_LIBEXEC}/rosidl_generator_c
            --generator-arguments-file ${out}/generator_c_args.json
    DEPENDS ${idl_files} ${out}/generator_c_args.json ${c_templates}
    COMMENT "rosidl_generator_c: ${pkg}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${ts_outputs} ${ts_sources}
    COMMAND ${KAVRO_ROSIDL_PYTHON} ${KAVRO_ROSIDL_LIBEXEC}/rosidl_typesupport_introspection_c
            --generator-arguments-file ${out}/typesupport_introspection_c_args.json
    DEPENDS ${idl_files} ${out}/typesupport_introspection_c_args.json ${ts_templates}
    COMMENT "rosidl_typesupport_introspection_c: ${pkg}"
    VERBATIM)

  # The generators do not write the visibility headers.
  set(PROJECT_NAME ${pkg})
  string(TOUPPER ${pkg} PROJECT_NAME_UPPER)
  configure_file(${KAVRO_ROSIDL_GENERATOR_C_TEMPLATES}/rosidl_generator_c__visibility_control.h.in
                 ${gen_c}/${pkg}/msg/rosidl_generator_c__visibility_control.h @ONLY)
  configure_file(
    ${KAVRO_ROSIDL_INTROSPECTION_C_TEMPLATES}/rosidl_typesupport_introspection_c__visibility_control.h.in
    ${gen_ts}/${pkg}/msg/rosidl_typesupport_introspection_c__visibility_control.h @ONLY)

  # 3. Our dispatch library: each handle getter returns the introspection handle.
  set(ts_c_source ${out}/typesupport_c/${pkg}__type_support_c.c)
  set(body "")
  foreach(msg ${messages})
    string(APPEND body "KAVRO_FORWARD_MESSAGE(${pkg}, msg, ${msg})\n")
  endforeach()
  foreach(srv ${services})
    string(APPEND body "KAVRO_FORWARD_MESSAGE(${pkg}, srv, ${srv}_Request)\n"
                       "KAVRO_FORWARD_MESSAGE(${pkg}, srv, ${srv}_Response)\n"
                       "KAVRO_FORWARD_SERVICE(${pkg}, srv, ${srv})\n")
  endforeach()
  # An action's types, as rosidl derives them: its three parts, the goal and
  # result services with their messages, the feedback message, and the action
  # type support made of those and action_msgs' cancel service and status.
  foreach(action ${actions})
    foreach(part Goal Result Feedback SendGoal_Request SendGoal_Response GetResult_Request
                 GetResult_Response FeedbackMessage)
      string(APPEND body "KAVRO_FORWARD_MESSAGE(${pkg}, action, ${action}_${part})\n")
    endforeach()
    string(APPEND body "KAVRO_FORWARD_SERVICE(${pkg}, action, ${action}_SendGoal)\n"
                       "KAVRO_FORWARD_SERVICE(${pkg}, action, ${action}_GetResult)\n"
                       "KAVRO_ACTION(${pkg}, ${action})\n")
  endforeach()
  set(action_support "")
  if(actions)
    set(action_support
"#include <pthread.h>
#include <rosidl_runtime_c/action_type_support_struct.h>

const rosidl_service_type_support_t*
    rosidl_typesupport_c__get_service_type_support_handle__action_msgs__srv__CancelGoal(void);
const rosidl_message_type_support_t*
    rosidl_typesupport_c__get_message_type_support_handle__action_msgs__msg__GoalStatusArray(void);

// The action type support, filled once on first use.
#define KAVRO_ACTION(P, T)                                                                 \\
  static rosidl_action_type_support_t kavro_action_##T;                                  \\
  static pthread_once_t kavro_action_once_##T = PTHREAD_ONCE_INIT;                       \\
  static void kavro_action_fill_##T(void) {                                              \\
    kavro_action_##T.goal_service_type_support =                                         \\
        rosidl_typesupport_c__get_service_type_support_handle__##P##__action__##T##_SendGoal(); \\
    kavro_action_##T.result_service_type_support =                                       \\
        rosidl_typesupport_c__get_service_type_support_handle__##P##__action__##T##_GetResult(); \\
    kavro_action_##T.cancel_service_type_support =                                       \\
        rosidl_typesupport_c__get_service_type_support_handle__action_msgs__srv__CancelGoal(); \\
    kavro_action_##T.feedback_message_type_support =                                     \\
        rosidl_typesupport_c__get_message_type_support_handle__##P##__action__##T##_FeedbackMessage(); \\
    kavro_action_##T.status_message_type_support =                                       \\
        rosidl_typesupport_c__get_message_type_support_handle__action_msgs__msg__GoalStatusArray(); \\
  }                                                                                       \\
  KAVRO_EXPORT const rosidl_action_type_support_t*                                       \\
      rosidl_typesupport_c__get_action_type_support_handle__##P##__action__##T(void) {      \\
    pthread_once(&kavro_action_once_##T, kavro_action_fill_##T);                          \\
    return &kavro_action_##T;                                                             \\
  }
")
  endif()
  file(CONFIGURE OUTPUT ${ts_c_source} CONTENT
"// Generated for package ${pkg}: the rosidl_typesupport_c handle getters of
// every message and service, each returning the type's introspection handle,
// and of every action.
#include <rosidl_runtime_c/message_type_support_struct.h>
#include <rosidl_runtime_c/service_type_support_struct.h>

#define KAVRO_EXPORT __attribute__((visibility(\"default\")))

#define KAVRO_FORWARD_MESSAGE(P, F, T)                                                    \\
  const rosidl_message_type_support_t*                                                   \\
      rosidl_typesupport_introspection_c__get_message_type_support_handle__##P##__##F##__##T( \\
          void);                                                                          \\
  KAVRO_EXPORT const rosidl_message_type_support_t*                                      \\
      rosidl_typesupport_c__get_message_type_support_handle__##P##__##F##__##T(void) {      \\
    return rosidl_typesupport_introspection_c__get_message_type_support_handle__##P##__##F##__##T(); \\
  }

#define KAVRO_FORWARD_SERVICE(P, F, T)                                                    \\
  const rosidl_service_type_support_t*                                                   \\
      rosidl_typesupport_introspection_c__get_service_type_support_handle__##P##__##F##__##T( \\
          void);                                                                          \\
  KAVRO_EXPORT const rosidl_service_type_support_t*                                      \\
      rosidl_typesupport_c__get_service_type_support_handle__##P##__##F##__##T(void) {      \\
    return rosidl_typesupport_introspection_c__get_service_type_support_handle__##P##__##F##__##T(); \\
  }

${action_support}
${body}")

  # 4. The three libraries.
  set(lib_c ${pkg}__rosidl_generator_c)
  set(lib_ts ${pkg}__rosidl_typesupport_introspection_c)
  set(lib_tsc ${pkg}__rosidl_typesupport_c)

  add_library(${lib_c} SHARED ${c_sources} ${c_outputs})
  target_include_directories(${lib_c} PUBLIC ${gen_c})
  target_compile_definitions(${lib_c} PRIVATE ROSIDL_GENERATOR_C_BUILDING_DLL_${pkg})
  target_link_libraries(${lib_c} PUBLIC rosidl_runtime_c::rosidl_runtime_c rcutils::rcutils)

  add_library(${lib_ts} SHARED ${ts_sources} ${ts_outputs})
  target_include_directories(${lib_ts} PUBLIC ${gen_ts})
  target_include_directories(${lib_ts} SYSTEM PUBLIC
    $<TARGET_PROPERTY:rosidl_typesupport_introspection_c::rosidl_typesupport_introspection_c,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${lib_ts} PRIVATE ROSIDL_TYPESUPPORT_INTROSPECTION_C_BUILDING_DLL_${pkg})
  target_link_libraries(${lib_ts}
    PUBLIC ${lib_c}
    PRIVATE rosidl_typesupport_introspection_c::rosidl_typesupport_introspection_c)

  add_library(${lib_tsc} SHARED ${ts_c_source})
  target_link_libraries(${lib_tsc} PUBLIC ${lib_ts})
  if(actions)
    target_link_libraries(${lib_tsc} PRIVATE Threads::Threads)
  endif()

  foreach(dep ${deps})
    target_link_libraries(${lib_c} PUBLIC ${dep}__rosidl_generator_c)
    target_link_libraries(${lib_ts} PUBLIC ${dep}__rosidl_typesupport_introspection_c)
    target_link_libraries(${lib_tsc} PUBLIC ${dep}__rosidl_typesupport_c)
  endforeach()

  foreach(t ${lib_c} ${lib_ts} ${lib_tsc})
    set_target_properties(${t} PROPERTIES
      C_VISIBILITY_PRESET hidden
      BUILD_RPATH "\$ORIGIN"
      INSTALL_RPATH "\$ORIGIN"
      LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
    # The static introspection library defines its identifier with default
    # visibility; keep that copy (and anything else from archives) private.
    target_link_options(${t} PRIVATE "LINKER:--exclude-libs,ALL")
    set_property(GLOBAL APPEND PROPERTY KAVRO_INTERFACE_TARGETS ${t})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY KAVRO_INTERFACE_PACKAGES ${pkg})
endfunction()

# With a ROS 2 installation every interface package, our own included, is an
# installed ament package (kavro_msgs and kavro_test_msgs are built by colcon
# from their own folders before the bridge). kavro_installed_interface_package(<pkg>)
# finds one and gives its imported targets the names the platform layer's
# targets have (<pkg>__rosidl_generator_c, ...), so the rest of the build links
# either alike. Its library folder joins KAVRO_INTERFACE_RPATH. Call it from
# the top-level folder: the names are aliases, which need the imported targets
# global, and only the folder that imported a target can make it so.
function(kavro_installed_interface_package pkg)
  find_package(${pkg} REQUIRED)
  foreach(suffix rosidl_generator_c rosidl_typesupport_introspection_c rosidl_typesupport_c)
    set(imported ${pkg}::${pkg}__${suffix})
    if(NOT TARGET ${imported})
      message(FATAL_ERROR "kavro: the installed package ${pkg} has no target ${imported}: "
                          "its C type support was not generated")
    endif()
    get_target_property(is_global ${imported} IMPORTED_GLOBAL)
    if(NOT is_global)
      set_target_properties(${imported} PROPERTIES IMPORTED_GLOBAL TRUE)
    endif()
    add_library(${pkg}__${suffix} ALIAS ${imported})
  endforeach()
  get_filename_component(lib_dir "${${pkg}_DIR}/../../../lib" ABSOLUTE)
  set(rpath ${KAVRO_INTERFACE_RPATH})
  if(NOT lib_dir IN_LIST rpath)
    list(APPEND rpath ${lib_dir})
    set(KAVRO_INTERFACE_RPATH "${rpath}" CACHE INTERNAL
        "Run path of executables that open interface libraries by bare name")
  endif()
  set_property(GLOBAL APPEND PROPERTY KAVRO_INTERFACE_PACKAGES ${pkg})
endfunction()

# The aggregate target: everything that dlopens interface libraries at run
# time depends on it.
function(kavro_interfaces_aggregate)
  get_property(targets GLOBAL PROPERTY KAVRO_INTERFACE_TARGETS)
  add_custom_target(kavro_interfaces)
  if(targets)
    add_dependencies(kavro_interfaces ${targets})
  endif()
endfunction()
