"""Signs the requests given as JSON lines on stdin with botocore, printing
one JSON line per request: the Authorization header and, for presigning
requests, the presigned URL. Used as an independent oracle of our signer."""
import datetime
import json
import sys
from unittest import mock

_real = datetime.datetime
_frozen = [None]


class _FrozenDateTime(_real):
    """The signing time botocore reads, frozen to the request's."""

    @classmethod
    def utcnow(cls):
        return _frozen[0]

    @classmethod
    def now(cls, tz=None):
        return _frozen[0] if tz is None else _frozen[0].replace(tzinfo=tz)


datetime.datetime = _FrozenDateTime

from botocore.auth import S3SigV4Auth, S3SigV4QueryAuth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def main():
    for line in sys.stdin:
        r = json.loads(line)
        creds = Credentials(r["access"], r["secret"], r["token"] or None)
        _frozen[0] = _real.strptime(r["time"], "%Y%m%dT%H%M%SZ")
        req = AWSRequest(method=r["method"], url=r["url"], headers=dict(r["headers"]), data=r.get("body", ""))
        req.context["client_config"] = mock.Mock(s3={"payload_signing_enabled": True})
        out = {}
        if r.get("presign"):
            S3SigV4QueryAuth(creds, "s3", r["region"], expires=r["expires"]).add_auth(req)
            out["url"] = req.url
        else:
            S3SigV4Auth(creds, "s3", r["region"]).add_auth(req)
            out["authorization"] = req.headers["Authorization"]
        print(json.dumps(out), flush=True)


main()
