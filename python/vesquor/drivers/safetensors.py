"""SafeTensors: the header through the engine's header check, the data offsets against the real
file size, and the data region's catalogue occurrences with the padding check and the report
threshold of 5. The occurrences and the zero bytes of the data region come from the one pass over
the file (drivers/data_pass.py), or, in a build without it, from streaming the region through the
engine's catalogue. A streamed file is judged exactly as `validate_safetensors` judges the
same bytes, except that the offsets and the data are checked even when the header already has a
finding (the one-shot function stops there), so it is never judged less strictly."""

from __future__ import annotations

from typing import Any

from vesquor import _native, engine_rules
from vesquor.drivers.catalogue import CatalogueStream, padding_finding, padding_from_zeros
from vesquor.drivers.data_pass import shared_pass
from vesquor.drivers.results import Occurrences, grouped, result_fields
from vesquor.engine_rules import DATA_PREFIX, OFFSET_RULES, safetensors_rule
from vesquor.formats.common import ReadAt
from vesquor.formats.safetensors import SafeTensorsLayout
from vesquor.report import ValidatorResult

from vesquor import drivers as _package


def native(name: str) -> Any:
    # Looked up in the package at each call, so that a test can stand in for a build without a class.
    return _package.native(name)


class SafeTensorsDriver:
    THRESHOLD = engine_rules.SAFETENSORS_DATA_THRESHOLD

    def __init__(self, num_cores: int, size: int, layout: SafeTensorsLayout, read_at: ReadAt, shared: dict | None = None):
        self.name, self.size, self.layout, self.read_at = "safetensors", size, layout, read_at
        self.zero_counts = shared.setdefault("zero_counts", {}) if shared is not None else None
        self.offset = layout.data_start if layout.data_start is not None else size
        self.length = size - self.offset
        self.streaming = None
        self.header_record: dict[str, Any] | None = None
        engines = []
        cls = native("SafeTensorsStreamingValidator")
        if layout.stop_warning is not None:
            self.header_record = _stopped_record(layout, layout.stop_warning)
            engines.append("vesquor.formats")
        elif cls is not None:
            self.streaming = cls(num_cores)
            self.streaming.validate_header(layout.header)
            engines.append("SafeTensorsStreamingValidator")
        else:
            # No streaming class in this build: the one-shot check over the header alone. It sees a
            # file that ends after the header, so its offset findings are its own and are dropped;
            # the offsets are checked here against the real size.
            record = result_fields(_native.validate_safetensors(layout.header))
            record["warnings"] = [w for w in record["warnings"] if safetensors_rule(w) not in OFFSET_RULES]
            self.header_record = record
            engines.append("validate_safetensors")
        self.stream = None
        # The one pass over the file reads the data region with the same catalogue (drivers/data_pass.py).
        self.data_pass = shared_pass(shared, size) if self.length > 0 else None
        self.passive = self.data_pass is not None
        if self.data_pass is not None:
            self.pass_region = self.data_pass.region(self.offset, size)
            engines.append(self.data_pass.engine)
        elif self.length > 0:
            primary = self.streaming.process_chunk if self.streaming is not None else None
            self.stream = CatalogueStream(num_cores, primary, "SafeTensorsStreamingValidator")
            if self.stream.engine not in engines:
                engines.append(self.stream.engine)
        self.engine = "+".join(engines)
        self.occurrences = Occurrences()
        if self.stream is not None and shared is not None:
            # Every catalogue occurrence of [offset, size), exactly: the whole-file check takes these.
            shared["catalogue_region"] = self

    def feed(self, piece: bytes) -> None:
        assert self.stream is not None, "fed outside its data region"
        self.occurrences.add(self.stream.feed(piece))

    def finish(self) -> ValidatorResult:
        if self.streaming is not None:
            record = result_fields(self.streaming.finalize())
            # Its own data findings score only the last flush; the data is judged below instead.
            record["warnings"] = [w for w in record["warnings"] if not w.startswith(DATA_PREFIX)]
        else:
            record = dict(self.header_record or {})
        if self.stream is not None:
            self.stream.close()
        warnings = list(record["warnings"])
        rules = [(safetensors_rule(w), w) for w in warnings]
        layout = self.layout
        if layout.data_start is not None and layout.header_length is not None and not any(rule.startswith("format:") for rule, _ in rules):
            structure = layout.structure or []
            if layout.structure_error is not None:
                structure = [("format:other", f"Tensor offsets could not be checked: {layout.structure_error}")]
            warnings += [message for _, message in structure]
            rules += structure
        padding = None
        if self.data_pass is not None:
            self.occurrences, _, zeros = self.data_pass.occurrences(self.pass_region)
            padding = padding_from_zeros(zeros, self.length)
        score = self.occurrences.score()
        if self.data_pass is None and score + engine_rules.PADDING_WEIGHT >= self.THRESHOLD:
            padding = padding_finding(self.read_at, self.offset, self.length, self.zero_counts)
        score += engine_rules.PADDING_WEIGHT if padding else 0
        data = self.occurrences.listed + ([padding] if padding else [])
        counts = dict(self.occurrences.counts)
        if padding:
            counts[padding] = 1
        if score < self.THRESHOLD:
            data, counts = [], {}
        warnings += [DATA_PREFIX + d for d in data]
        rules += [(safetensors_rule(DATA_PREFIX + d), DATA_PREFIX + d) for d in data]
        record.update(
            is_valid=not warnings,
            warnings=warnings,
            suspicious_data_patterns=data,
            total_size=self.size,
            data_occurrences=dict(sorted(counts.items())),
        )
        counted = {DATA_PREFIX + d: n for d, n in counts.items()}
        # The header's problems are at the start of the file; the data findings carry no position.
        offsets = {rule: 0 for rule in rules if rule[0].startswith("format:")}
        return ValidatorResult(self.name, self.engine, self.offset, self.length, dict(sorted(record.items())), grouped(self.name, rules, counted, offsets))


def _stopped_record(layout: SafeTensorsLayout, warning: str) -> dict[str, Any]:
    return {
        "header_size": layout.header_length or 0,
        "is_valid": False,
        "metadata": None,
        "suspicious_data_patterns": [],
        "suspicious_tensor_names": [],
        "tensor_count": 0,
        "tensor_names": [],
        "total_size": 0,
        "warnings": [warning],
    }
