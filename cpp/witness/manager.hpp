// The engine manager: holds the clause storage and the witness interpreter
// of the last build, for the host to take them from.
#pragma once

#include <memory>
#include <utility>

#include "storage/wcnf_storage.hpp"
#include "witness/witness_interpreter.hpp"

namespace velt {

class Manager {
public:
    void set_cnf_storage(std::shared_ptr<WcnfStorage> storage) { storage_ = std::move(storage); }
    const std::shared_ptr<WcnfStorage>& cnf_storage() const { return storage_; }

    void set_witness_interpreter(std::shared_ptr<WitnessInterpreter> interpreter) {
        interpreter_ = std::move(interpreter);
    }
    const std::shared_ptr<WitnessInterpreter>& witness_interpreter() const { return interpreter_; }

private:
    std::shared_ptr<WcnfStorage> storage_;
    std::shared_ptr<WitnessInterpreter> interpreter_;
};

}  // namespace velt
