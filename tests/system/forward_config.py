"""Configuration pieces of the forwarding tests: upstream entries and the
"forward" section, profile rules that name a request after its path, and
the CARP hash as a reference computation of the tests' own."""

def _element(tag, fields):
    return "<%s>%s</%s>" % (tag, "".join("<%s>%s</%s>" % (k, v, k.split()[0]) for k, v in fields), tag)


def upstream_entry(host, port=-1, profiles="", kind="http", protocols="http,ftp,connect", icp="none",
                   icpport=0, user="", password="", enabled=True):
    return _element("upstream", [
        ("enabled", "true" if enabled else "false"), ("comment", "test"), ("profiles", profiles), ("host", host),
        ("username", user), ("password", password), ("domain", ""), ("port", port), ("icp", icp),
        ("icpport", icpport), ("type", kind), ("protocols", protocols)])


def forward_section(entries, enabled=True, carp=False, modulus=0):
    return "<forward><enabled>%s</enabled><carp>%s</carp><carp_modulus>%d</carp_modulus>%s</forward>" % (
        "true" if enabled else "false", "true" if carp else "false", modulus, "".join(entries))


def profile_rule(add, file="", protocol=""):
    """A rule that adds the profile `add` to requests whose path matches
    `file` and whose scheme matches `protocol`."""
    return _element("profile", [
        ("enabled", "true"), ("comment", add), ("verbose", "false"), ("profiles", ""), ("protocol", protocol),
        ("host", ""), ("file", file), ("mimetype", ""), ("ports", ""), ("urlcommands", ""), ("proxy_hostname", ""),
        ("request_header", ""), ("response_header", ""), ('month active="false"', "january,december"),
        ('mday active="false"', "1,31"), ('wday active="false"', "sunday,saturday"), ('hour active="false"', "0,23"),
        ('minute active="false"', "0,59"), ("time_mode", "0"), ("add", add), ("remove", "")])


def case_profiles(names, more_rules=()):
    """The "profiles" section: requests for /case/NAME/... carry the profile
    NAME; then the further rules."""
    rules = [profile_rule(name, file="^/case/%s/" % name) for name in names] + list(more_rules)
    return "<profiles>%s</profiles>" % "".join(rules)


# ---- the CARP hash, written from its definition ----

def _rotate_left(value, bits):
    value &= 0xFFFFFFFF
    return ((value << bits) | (value >> (32 - bits))) & 0xFFFFFFFF


def _text_hash(data, signed_bytes=True):
    total = 0
    for byte in data:
        if signed_bytes and byte >= 0x80:
            byte -= 256
        total = (total + _rotate_left(total, 19) + byte) & 0xFFFFFFFF
    return total


def carp_score(url, member, modulus=0, signed_bytes=True):
    """The score of a URL (bytes or text) for a member name; `signed_bytes`
    False computes it as a platform with unsigned char would."""
    url = url if isinstance(url, bytes) else url.encode()
    member = member.encode()
    member_hash = _rotate_left((_text_hash(member, signed_bytes) * 0x62531966) & 0xFFFFFFFF, 21)
    score = _rotate_left(((_text_hash(url, signed_bytes) ^ member_hash) * 0x62531966) & 0xFFFFFFFF, 21)
    return score % modulus if modulus else score


def carp_choice(url, members, own_name, modulus=0, signed_bytes=True):
    """The members a CARP decision may take for the URL (several on a tie),
    or ["direct"] when the proxy's own score is at least the best."""
    scores = {member: carp_score(url, member, modulus, signed_bytes) for member in members}
    best = max(scores.values())
    if carp_score(url, own_name, modulus, signed_bytes) >= best:
        return ["direct"]
    return sorted(member for member, score in scores.items() if score == best)
