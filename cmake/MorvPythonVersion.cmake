# The Python package's version: the package version in PEP 440's form, which pip and
# importlib.metadata compare. <release>+git<stamp>.<hash> becomes <release>.post<stamp>+g<hash>
# (a later commit's stamp is a later post-release; the hash is the local label), a version
# without a commit stays as it is. The build writes it into python/morv/_version.py, which
# morv.__version__, the installed package and the wheel (python/build_backend) take it from.
if(NOT TARGET _morv)
  return()
endif()
string(REGEX REPLACE "^([0-9][0-9.]*)\\+git([0-9]+)(\\.([0-9a-f]+))?$" "\\1.post\\2+g\\4"
  morv_python_version "${morv_package_version}")
string(REGEX REPLACE "\\+g$" "" morv_python_version "${morv_python_version}")
if(NOT morv_python_version MATCHES "^[0-9]+(\\.[0-9]+)*(\\.post[0-9]+)?(\\+g[0-9a-f]+)?$")
  message(WARNING "package version ${morv_package_version} has no PEP 440 form: the Python package says 0+unknown")
  set(morv_python_version "0+unknown")
endif()
configure_file(${PROJECT_SOURCE_DIR}/python/morv/_version.py.in ${PROJECT_BINARY_DIR}/python/morv/_version.py @ONLY)
