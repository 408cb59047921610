// Python classes of the OS information: the OS enums and records with their optional forms
// here, then the threads, processes, binaries and symbols (their own unit).
#include "python/pch.hpp"

#include "capnp/client/src/ossi.hpp"
#include "python/enums.hpp"
#include "python/optional.hpp"
#include "python/ossi_types.hpp"
#include "python/records.hpp"
#include "python/registrations.hpp"

namespace kavel::extracted {

// The enums are registered first, then the OS records, then the optional classes for Os and its
// optional fields. The threads, processes and symbols come last from the other unit.
void register_ossi_types()
{
    namespace bp = boost::python;
    using namespace kavel::python;
    namespace ossi = network::ossi;

    // The names given to value are the ones Python shows for each enumerator.
    checked_enum<ossi::Family>("OsFamily", "Family of an OS")
        .value("Windows", ossi::Family::Windows)
        .value("Linux", ossi::Family::Linux)
        .value("Android", ossi::Family::Android);
    checked_enum<ossi::Archi>("OsArchi", "Archi of an OS")
        .value("x86", ossi::Archi::x86)
        .value("x64", ossi::Archi::x64)
        .value("AArch64", ossi::Archi::AArch64);
    // Only Windows versions are listed, so Version values outside these five have no name on the
    // Python side.
    checked_enum<ossi::Version>("OsVersion", "Version of an OS")
        .value("Windows7", ossi::Version::Windows7)
        .value("Windows8", ossi::Version::Windows8)
        .value("Windows8_1", ossi::Version::Windows8_1)
        .value("Windows10", ossi::Version::Windows10)
        .value("Windows11", ossi::Version::Windows11);

    // VersionStruct holds a single Version and is the type under Os::version's optional.
    bp::class_<ossi::VersionStruct>("OsVersionStruct", "Structure containing the version of an OS")
        .def(read_write("version", &ossi::VersionStruct::version, "The version of an OS -> Version"));

    bp::class_<ossi::KernelVersion>("KernelVersion", "Kernel version of an OS.")
        .def(read_write("major", &ossi::KernelVersion::major, "The major of the kernel version -> integer"))
        .def(read_write("minor", &ossi::KernelVersion::minor, "The minor of the kernel version -> integer"))
        .def(read_write("patch", &ossi::KernelVersion::patch, "The patch of the kernel version -> Optional[integer]"))
        .def(read_write("version_string", &ossi::KernelVersion::version_string,
                        "The string representation of the kernel version -> str"));

    // version and kernel_version are optional fields, read as the optional classes registered
    // below.
    bp::class_<ossi::Os>("Os", "An OS.")
        .def(read_write("family", &ossi::Os::family, "The family of the OS -> OsFamily"))
        .def(read_write("archi", &ossi::Os::archi, "The archi of the OS -> OsArchi"))
        .def(read_write("version", &ossi::Os::version, "The version of the OS -> Optional[OsVersionStruct]"))
        .def(read_write("kernel_version", &ossi::Os::kernel_version,
                        "The kernel version of the OS -> Optional[KernelVersion]"));

    // ossi_query_os returns this class. Its value gives an Os that refers to the value inside the
    // optional rather than a copy.
    register_optional<ossi::Os>("OptionalOs");
    // This backs Os::kernel_version, and the next line backs Os::version.
    register_optional<ossi::KernelVersion>("OptionalKernelVersion");
    register_optional<ossi::VersionStruct>("OptionalOsVersionStruct");

    // This runs last, as ossi_types.hpp lays out.
    register_ossi_record_types();
}

}  // namespace kavel::extracted
