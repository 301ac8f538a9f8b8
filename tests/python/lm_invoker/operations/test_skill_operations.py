import logging

import pytest

from ravu_inference.exceptions import OperationUnsupportedError, SkillOperationError
from ravu_inference.lm_invoker.operations.skill_operations import SkillOperations
from ravu_inference.lm_invoker.operations.skill_operations import skill_operations as module

FORMAT = "[SkillOperations] Invalid skill format."


@pytest.fixture
def skills(invoker):
    return SkillOperations(invoker)


def skill_md(frontmatter: str, body: str = "# Instructions\n") -> bytes:
    return f"---\n{frontmatter}\n---\n{body}".encode()


def test_module_constants():
    assert module.SKILL_NAME_PATTERN.pattern == r"^(?=.{1,64}$)(?!.*--)[a-z0-9]+(?:-[a-z0-9]+)*$"
    assert (module.FRONTMATTER_DELIMITER, module.NAME_FIELD, module.INVALID_SKILL_FORMAT_MSG) == (
        "---", "name", "Invalid skill format.")


@pytest.mark.parametrize("frontmatter,name", [
    ("name: my-skill\ndescription: does things", "my-skill"),
    ("name: a", "a"),
    ("name: crlf\r\ndescription: x\r", "crlf"),
    ("name: " + "a" * 64, "a" * 64),
    ("name: 2024-05-01", "2024-05-01"),
    ("name: 42", "42"),
    ("name: '007'", "007"),
    ("name: .inf", "inf"),
    ("description: x\nname: pdf-tools-2", "pdf-tools-2"),
])
def test_valid_names(skills, frontmatter, name):
    assert skills._extract_skill_name(skill_md(frontmatter)) == name


@pytest.mark.parametrize("frontmatter,shown", [
    ("name: " + "a" * 65, repr("a" * 65)),
    ("name: My-Skill", "'My-Skill'"),
    ("name: my skill", "'my skill'"),
    ("name: my_skill", "'my_skill'"),
    ("name: -skill", "'-skill'"),
    ("name: skill-", "'skill-'"),
    ("name: my--skill", "'my--skill'"),
    ("name: ' padded '", "' padded '"),
    ("name: true", "'True'"),
    ("name: yes", "'True'"),
    ("name: -3", "'-3'"),
    ("name: 1.5", "'1.5'"),
    ("name: \"it's\"", '"it\'s"'),
    ("name: \"tab\\there\"", "'tab\\there'"),
    ("name: |\n  trailing\nother: 1", "'trailing\\n'"),
    ("name: " + "x" * 200, repr("x" * 80 + "...")),
])
def test_names_breaking_the_rule(skills, frontmatter, shown):
    with pytest.raises(SkillOperationError) as caught:
        skills._extract_skill_name(skill_md(frontmatter))
    assert caught.value.message == f"[SkillOperations] Invalid skill name {shown}."
    assert caught.value.class_name == "SkillOperations"


@pytest.mark.parametrize("data", [
    skill_md("description: no name"),
    skill_md("name:"),
    skill_md("name: ''"),
    skill_md("name: '   '"),
    skill_md("name: [a, b]"),
    skill_md("name: {a: b}"),
    skill_md(""),
    skill_md("- a\n- b"),
    skill_md("just text"),
    b"\xef\xbb\xbf---\nname: x\n---\n",
    b"\n---\nname: x\n---\n",
    b"---\nname: x\n",
    b"---\n---\nname: x\n",
    b"no front matter",
    b"",
])
def test_format_failures(skills, data):
    with pytest.raises(SkillOperationError) as caught:
        skills._extract_skill_name(data)
    assert caught.value.message == FORMAT
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("data,cause", [
    (b"---\nname: \xff\n---\n", UnicodeDecodeError),
    (skill_md("name: [unclosed"), Exception),
    (skill_md("name: !!python/object:os.system x"), Exception),
])
def test_reader_failures_carry_their_cause(skills, data, cause):
    with pytest.raises(SkillOperationError) as caught:
        skills._parse_frontmatter(data)
    assert caught.value.message.startswith(FORMAT + ": ")
    assert isinstance(caught.value.__cause__, cause)
    assert caught.value.message == f"{FORMAT}: {caught.value.__cause__}"


def test_non_bytes_input_passes_its_own_error(skills):
    with pytest.raises(AttributeError):
        skills._parse_frontmatter("---\nname: x\n---\n")


def test_frontmatter_mapping_keeps_other_keys_and_yaml_types(skills):
    data = skill_md("name: tools\nversion: 3\ntags: [a, b]\nlicense: null")
    assert skills._parse_frontmatter(data) == {"name": "tools", "version": 3,
                                               "tags": ["a", "b"], "license": None}


@pytest.mark.parametrize("text,block", [
    ("---\nname: x\n---\nbody", "name: x"),
    ("---\r\nname: x\r\n---\r\nbody", "name: x\r"),
    ("---\r\n---\r\n", None),
    ("---\n\n---\n", ""),
    ("---\na: 1\n----- more\nrest", "a: 1"),
    ("---\n---\na: 1\n---", "---\na: 1"),
    ("---\na: 1", None),
    ("--- \na: 1\n---", None),
    ("", None),
])
def test_extract_frontmatter(text, block):
    assert SkillOperations._extract_frontmatter(text) == block


def test_subclass_name_is_the_error_class_name(invoker):
    class AcmeSkillOperations(SkillOperations):
        pass

    with pytest.raises(SkillOperationError) as caught:
        AcmeSkillOperations(invoker)._extract_skill_name(b"nothing")
    assert caught.value.class_name == "AcmeSkillOperations"


async def test_deprecated_operations_warn_and_keep_their_behaviour(skills, caplog):
    caplog.set_level(logging.WARNING)
    with pytest.raises(OperationUnsupportedError) as caught:
        await skills.list_skill()
    assert caught.value.message.endswith(" does not support `skill.list()`.")
    for call in (skills.update("s1", object()), skills.list_versions("s1")):
        with pytest.raises(OperationUnsupportedError):
            await call
    assert any("deprecated" in r.getMessage() for r in caplog.records)


async def test_list_skill_forwards_to_a_provider_list(invoker):
    class Provider(SkillOperations):
        async def list(self):
            return ["s1"]

    assert await Provider(invoker).list_skill() == ["s1"]
