"""Chat templates: the Jinja text that turns a conversation into the model's prompt, shipped as a
`.jinja` file, a `chat_template.json`, or text whose first bytes loop over the messages.

A template's text is code for a sandboxed renderer and literal prompt text together; the word
catalogues misread both (a safety preamble reads like an override). Its own analyser reads it
through the template parser; until then it is scanned for embedded executables and scripts only.
"""

from __future__ import annotations

from vesquor.analysis.config_structure import TEMPLATE_NAMES, TEMPLATE_SUFFIXES, is_chat_template
from vesquor.registry import Format, Recogniser, register_format

NAME = "chat_template"
# By name: ahead of the configs (70), so that chat_template.json is not read as one. By content:
# after the sources (60) and the configs, so that a Python file or a JSON document holding a
# template string stays what it is.
BY_NAME_PRIORITY = 45
BY_CONTENT_PRIORITY = 90


def _named(base: str) -> bool:
    return base.endswith(TEMPLATE_SUFFIXES) or base in TEMPLATE_NAMES


register_format(
    Format(
        NAME,
        "chat template",
        (
            Recogniser(BY_NAME_PRIORITY, lambda s: _named(s.base)),
            Recogniser(BY_CONTENT_PRIORITY, lambda s: is_chat_template(s.base, s.head)),
        ),
        ("executables",),
        detected_by="`.jinja`, `.jinja2`, `.j2`, `chat_template.json`, or Jinja statements over `messages`",
    )
)
