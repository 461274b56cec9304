# tarn_proto_library(<target>
#     PROTOS <file.proto>...          # relative to the current source dir
#     [IMPORT_DIRS <dir>...]          # extra import roots (source dirs of other proto libraries)
#     [DEPS <proto library>...]       # proto libraries whose schemas these import
#     [GRPC])                         # also generate gRPC stubs (grpc_cpp_plugin)
#
# Each .proto is compiled with its own directory as import root, so imports name files plainly
# ("slotdbpb.proto") and the generated headers are included as "<name>.pb.h". Generic services are
# chosen inside the .proto files (option cc_generic_services = true).
function(tarn_proto_library target)
  cmake_parse_arguments(ARG "GRPC" "" "PROTOS;IMPORT_DIRS;DEPS" ${ARGN})
  set(out_dir "${CMAKE_BINARY_DIR}/gen/${target}")
  file(MAKE_DIRECTORY "${out_dir}")
  set(import_args "")
  set(import_dirs "")
  foreach(p ${ARG_PROTOS})
    get_filename_component(abs "${p}" ABSOLUTE)
    get_filename_component(dir "${abs}" DIRECTORY)
    list(APPEND import_dirs "${dir}")
  endforeach()
  foreach(d ${ARG_IMPORT_DIRS})
    get_filename_component(abs "${d}" ABSOLUTE)
    list(APPEND import_dirs "${abs}")
  endforeach()
  foreach(dep ${ARG_DEPS})
    get_target_property(dep_dirs ${dep} TARN_PROTO_IMPORT_DIRS)
    if(dep_dirs)
      list(APPEND import_dirs ${dep_dirs})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES import_dirs)
  foreach(d ${import_dirs})
    list(APPEND import_args "-I${d}")
  endforeach()

  set(srcs "")
  set(hdrs "")
  foreach(p ${ARG_PROTOS})
    get_filename_component(abs "${p}" ABSOLUTE)
    get_filename_component(name "${p}" NAME_WE)
    set(outs "${out_dir}/${name}.pb.cc" "${out_dir}/${name}.pb.h")
    set(cmd_args --cpp_out=${out_dir})
    if(ARG_GRPC)
      list(APPEND outs "${out_dir}/${name}.grpc.pb.cc" "${out_dir}/${name}.grpc.pb.h")
      list(APPEND cmd_args --grpc_out=${out_dir}
           --plugin=protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>)
    endif()
    add_custom_command(
      OUTPUT ${outs}
      COMMAND protobuf::protoc ${cmd_args} ${import_args} "${abs}"
      DEPENDS "${abs}" protobuf::protoc
      COMMENT "protoc ${p}"
      VERBATIM)
    list(APPEND srcs "${out_dir}/${name}.pb.cc")
    list(APPEND hdrs "${out_dir}/${name}.pb.h")
    if(ARG_GRPC)
      list(APPEND srcs "${out_dir}/${name}.grpc.pb.cc")
    endif()
  endforeach()

  add_library(${target} STATIC ${srcs} ${hdrs})
  target_include_directories(${target} SYSTEM PUBLIC "${out_dir}")
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  if(ARG_GRPC)
    target_link_libraries(${target} PUBLIC gRPC::grpc++)
  endif()
  set_target_properties(${target} PROPERTIES TARN_PROTO_IMPORT_DIRS "${import_dirs}")
endfunction()
