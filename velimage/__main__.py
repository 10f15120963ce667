"""python3 -m velimage COMMAND ...; installed as the `velimage` command too."""
import sys


def main(argv=None):
    from velimage.batch.cli import main as batch_main
    try:
        return batch_main(argv)
    except KeyboardInterrupt:  # before the batch had anything to record
        return 130


if __name__ == "__main__":
    sys.exit(main())
