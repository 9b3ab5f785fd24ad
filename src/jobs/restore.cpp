#include "jobs/restore.hpp"

#include "shared/failure.hpp"

namespace ferrowyn::jobs {

namespace {

[[noreturn]] void not_yet(const char* name) {
  throw Failure(FailureKind::kOther, std::string(name) + " is not built yet");
}

}  // namespace

const std::string& JOBRESTORE_DIR() { not_yet("JOBRESTORE_DIR"); }
std::string ENCRYPTKEY() { not_yet("ENCRYPTKEY"); }
std::string encrypt(const std::string&, const Value&) { not_yet("encrypt"); }
std::string decrypt(const std::string&, const std::string&) { not_yet("decrypt"); }
std::string job_path(const Value&) { not_yet("job_path"); }
Value open_job(const Value&) { not_yet("open_job"); }
void save_job(const Value&, const Value&) { not_yet("save_job"); }
std::vector<std::string> get_job_files() { not_yet("get_job_files"); }
void delete_job(const Value&) { not_yet("delete_job"); }
void delete_old_jobs() { not_yet("delete_old_jobs"); }

Value get_first_generate_data(Converter&, const Value&, const Value&) {
  not_yet("get_first_generate_data");
}
void generate(const Value&, Converter&, const Value&) { not_yet("generate"); }
void append_event(const Value&, const Value&) { not_yet("append_event"); }

void reset_fuel_init(const Value&, Converter&) { not_yet("reset_fuel_init"); }
void assign_truck_odometer_inital(const Value&, Converter&) {
  not_yet("assign_truck_odometer_inital");
}
std::optional<std::pair<Value, Value>> calculate_fuel(const Value&, Converter&, bool,
                                                      const Value&, const Value&) {
  not_yet("calculate_fuel");
}
void cache_data_on_sdk_shutdown(const Value&, const Value&, const Value&, const Value&) {
  not_yet("cache_data_on_sdk_shutdown");
}

Value calculate_distance(const Value&, const Value&) { not_yet("calculate_distance"); }
Value complete_job(const Value&, Converter&, const Value&, const Value&, const Value&,
                   const Value&, const Value&, const Value&, const Value&, const Value&) {
  not_yet("complete_job");
}
Value cancelled_job(const Value&, Converter&, const Value&, const Value&, const Value&,
                    const Value&, const Value&, const Value&, const Value&) {
  not_yet("cancelled_job");
}

RestoredJobState reload(Converter&) { not_yet("reload"); }

}  // namespace ferrowyn::jobs
