"""Small optimisation problems whose optimum is known by enumerating every choice."""

import itertools

from vorn_encoder import Or, Sum, SumIt


class Knapsack:
    """Maximise the packed value under a weight limit; item k is the variable x[k]."""

    def __init__(self, weights, values, capacity):
        self.weights, self.values, self.capacity = weights, values, capacity

    def add_to(self, model):
        x = model.get_variables("x", n=len(self.weights))
        model.add_constraint(SumIt([w * x[k] for k, w in enumerate(self.weights)]) <= self.capacity)
        model.add_target(SumIt([v * x[k] for k, v in enumerate(self.values)]))

    def value(self, chosen):
        """The packed value of a 0/1 choice per item, or None if it is too heavy."""
        if sum(w for w, c in zip(self.weights, chosen) if c) > self.capacity:
            return None
        return sum(v for v, c in zip(self.values, chosen) if c)

    def answer_value(self, answer):
        """The packed value of an answer by name ("x[0]" -> 0 or 1)."""
        return self.value(_choice(answer, len(self.weights)))

    def best(self):
        values = [self.value(bits) for bits in itertools.product((0, 1), repeat=len(self.weights))]
        return max(v for v in values if v is not None)


class SetCover:
    """Choose the fewest sets that cover the elements 0 to 4; set k is the variable x[k]."""

    ELEMENTS = range(5)

    def __init__(self, sets):
        self.sets = sets

    def add_to(self, model):
        x = model.get_variables("x", n=len(self.sets))
        k = model.get_indexes(["k"])
        for element in self.ELEMENTS:
            model.add_constraint(Or(x[k], k=[n for n, s in enumerate(self.sets) if element in s]))
        model.add_target(Sum(x[k], k=range(len(self.sets))))

    def size(self, chosen):
        """How many sets a 0/1 choice per set takes, or None if it leaves an element uncovered."""
        covered = set().union(*[s for s, c in zip(self.sets, chosen) if c])
        return sum(chosen) if covered == set(self.ELEMENTS) else None

    def answer_size(self, answer):
        """How many sets an answer by name ("x[0]" -> 0 or 1) takes, or None if it covers too little."""
        return self.size(_choice(answer, len(self.sets)))

    def best(self):
        sizes = [self.size(bits) for bits in itertools.product((0, 1), repeat=len(self.sets))]
        return min(s for s in sizes if s is not None)


def _choice(answer, count):
    return [answer[f"x[{k}]"] for k in range(count)]


KNAPSACK = Knapsack([3, 4, 5, 6, 2], [4, 5, 6, 7, 1], 10)
SET_COVER = SetCover([{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0, 2}])
