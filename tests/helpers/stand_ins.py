"""Stand-ins for the engine objects a model is handed."""


class KeepingManager:
    """An engine manager that keeps what a build installs: the clause storage and the interpreter."""

    def set_cnf_storage(self, storage):
        self.storage = storage

    def set_witness_interpreter(self, interpreter):
        self.interpreter = interpreter
