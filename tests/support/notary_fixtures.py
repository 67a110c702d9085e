"""A notary double and a private home pointed at it, shared by the tests of one class."""

import unittest

from notary_double import NotaryDouble
from vouchctl_testlib import TempHome


class NotaryTestCase(unittest.TestCase):
    """Tests that share one notary double and a home whose defaults point at it. The home holds an API
    key of team `team` as `key_file`; `creds` are the options that sign in with it."""
    key_id = "ABCDEFGHIJ"
    issuer = "00000000-0000-0000-0000-000000000001"
    team = "TEAM123456"
    key_file = "AuthKey_TEST.p8"

    @classmethod
    def setUpClass(cls):
        cls.notary = NotaryDouble().__enter__()
        cls.home = TempHome().__enter__()
        cls.key_path = cls.home.file(cls.key_file, cls.notary.add_api_key(cls.key_id, cls.issuer, team=cls.team))
        cls.notary.attach(cls.home)
        cls.creds = ["--key", cls.key_path, "--key-id", cls.key_id, "--issuer", cls.issuer]

    @classmethod
    def tearDownClass(cls):
        cls.home.__exit__(None, None, None)
        cls.notary.__exit__(None, None, None)
